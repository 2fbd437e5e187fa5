// JsonValue, the JSON value that crosses every subsystem, and the reading and writing of its JSON text (text whose
// numbers must stay as written is read and written by common/json_tree).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tryx {

// nlohmann's default object is a std::map, so members stay ordered by key and serialised objects
// list their keys sorted. Integers: zero and above are kept unsigned, negatives signed (the
// conversions from Python keep to this, so equal integers have one representation).
using JsonValue = nlohmann::json;

// A JSON syntax or data error. display() reads "<message> at line L column C", or the message alone
// when the error has no position (line 0).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string display() const;
};

// Deepest nesting of arrays and objects accepted from outside text; deeper input is refused with
// "recursion limit exceeded" rather than built (copying, comparing and writing values recurse).
inline constexpr std::size_t kMaxJsonDepth = 128;

// The offset of the first opening bracket of JSON text, outside its strings, that goes deeper than `max_depth`
// levels; npos if none. Where parse_json stops with "recursion limit exceeded", for a writer that must not write
// what its reader refuses.
std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth = kMaxJsonDepth) noexcept;

// Follows JSON text byte by byte to tell the bytes outside its string literals (the quotes count as inside),
// for scans that look at the structure without reading the value.
class JsonStringTracker {
 public:
  // Takes the next byte; true when it lies outside every string.
  bool outside(char c) noexcept {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    in_string_ = c == '"';
    return !in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Calls on_number(offset, token) for each number of JSON text outside its strings, in reading order, until it
// returns false. A token starts at '-' or a digit and runs over the bytes a number may hold ("0123456789+-.eE"), so
// in text that is no JSON it may be no number.
template <class OnNumber>
void for_each_json_number(std::string_view text, OnNumber&& on_number) {
  JsonStringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.outside(c) || (c != '-' && (c < '0' || c > '9'))) continue;
    std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
    if (end == std::string_view::npos) end = text.size();
    if (!on_number(i, text.substr(i, end - i))) return;
    i = end - 1;
  }
}

// Reads one JSON value nested at most `max_depth` levels; only white space may follow it. Errors carry the
// position where reading stopped: line from 1, column the count of bytes read on that line.
Result<JsonValue, JsonError> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// An error placed after the first `consumed` bytes of `text`, for readers that check what parse_json read.
JsonError json_error_at(std::string message, std::string_view text, std::size_t consumed);

// A JSON string as to_json_text writes one: quote, backslash and control characters escaped (\b \t \n \f \r, else
// \u00xx), every other byte as it stands; the text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Compact form: no spaces, keys sorted. Invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const JsonValue& value);
// Pretty form with a two-space indent.
std::string to_pretty_json_text(const JsonValue& value);
// Compact JSON text (no white space outside strings) laid out as to_pretty_json_text lays out a value: each
// member and element on a line of its own, a two-space indent, ": " after a key, empty containers as {} and [].
// The tokens stay as they are, so a number keeps the digits it was written with.
std::string indent_json_text(std::string_view compact);

}  // namespace tryx
