// A parsed JSON document that keeps every member in order, repeats included, the exact number kinds and the
// text of every number that is no 64-bit integer: what the strict record decoders of the LLM client read from,
// and what tool-call arguments are read and written again from, numbers as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record_fields.hpp"

namespace tryx {

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string text;  // a string's text; a Float's number as written
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  JsonValue to_value() const;  // a repeated member: the later value wins
  // An object's member `key` (the later one when repeated, as to_value has it); nullptr when there is none.
  const JsonNode* member(std::string_view key) const;
  // The compact JSON text of to_value() (no spaces, object members in key order, a repeated member's later
  // value), but with every number as written: an integer beyond 64 bits or a number beyond a double's range
  // keeps its digits, a float its own.
  std::string compact_text() const;
};

// The deepest nesting the tree reads unless told otherwise: one level less than parse_json.
inline constexpr std::size_t kMaxJsonTreeDepth = kMaxJsonDepth - 1;

// A tree's compact text as JsonNode::compact_text writes it, with what the same walk finds of its integers.
struct CompactWritten {
  std::string text;
  // An integer no 64-bit integer holds: to_value() gives it as a double, where Python's json.loads keeps it whole.
  bool integer_beyond_64_bits = false;
  // The text of the first integer (in the compact text's order) with more digits than Python builds from text
  // (integer_too_long_for_python); empty when there is none.
  std::string too_long_for_python;
};
// `expected_size` is room to make in the text at once (the size of the text read: its compact text is no longer).
CompactWritten write_compact_text(const JsonNode& node, std::size_t expected_size = 0);

// Reads exactly one JSON value with optional surrounding whitespace (space, tab, line feed, carriage
// return). Fails on any other text, on invalid UTF-8 and on nesting deeper than `max_depth` levels. A number
// beyond the range of a double reads as an infinity of its sign, as Python's json.loads reads it, its text kept.
std::optional<JsonNode> parse_json_tree(std::string_view text, std::string* error = nullptr,
                                        std::size_t max_depth = kMaxJsonTreeDepth);
// The same, as parse_json(text, max_depth) reads and words its failures: nesting deeper than `max_depth` levels
// fails, and `error` gets parse_json's message with its position. For text that parse_json read before and that
// must read alike now but for its numbers (messages of MCP servers and bus peers).
std::optional<JsonNode> parse_json_tree_within(std::string_view text, std::size_t max_depth,
                                               std::string* error = nullptr);

// What the record decoders throw; caught where a decode starts. `path` names the member that failed, from the
// outermost record in ("choices[0].message.content"); each record and list level adds its step on the way out.
struct DecodeFailure {
  explicit DecodeFailure(std::string message, std::string path = {})
      : message(std::move(message)), path(std::move(path)) {}

  std::string message;
  std::string path;

  // Puts a member name or a list position ("[2]") in front of the path.
  void within(std::string_view step);
  // "<path>: <message>", or the message alone when the failure is the outermost value's own.
  std::string text() const { return path.empty() ? message : path + ": " + message; }
};

// Name of a node's kind as the decode messages use it ("null", "a string", "floating point", ...).
std::string kind_text(const JsonNode& node);

// Readers of scalar values; each throws DecodeFailure on a value of the wrong kind or out of range.
std::string read_string(const JsonNode& node);
std::uint64_t read_u64(const JsonNode& node, std::uint64_t max);
float read_f32(const JsonNode& node);

// A record read from an object or an array of its values in declared order.
//   keys: the record's member names in declared order;
//   min_array: the fewest values an array form may hold (values after it may be left off);
//   on_field(i, node): a member of the table (duplicates already refused);
//   on_other(key, node): a member not in the table (objects only).
// Returns a mask of the members that were present (null included).
template <class OnField, class OnOther>
std::uint64_t read_record(const JsonNode& node, const char* record, const std::vector<const char*>& keys,
                          std::size_t min_array, bool array_allowed, OnField&& on_field, OnOther&& on_other) {
  RecordFields fields(record, keys);
  if (node.kind == JsonNode::Kind::Object) {
    for (const auto& [key, value] : node.members) {
      const std::size_t i = fields.index_of(key);
      if (i == fields.size()) {
        on_other(key, value);
        continue;
      }
      if (auto twice = fields.mark(i)) throw DecodeFailure{std::move(*twice)};
      try {
        on_field(i, value);
      } catch (DecodeFailure& failure) {
        failure.within(key);
        throw;
      }
    }
    return fields.seen();
  }
  if (node.kind == JsonNode::Kind::Array && array_allowed) {
    const std::size_t n = node.items.size();
    if (n < min_array) throw DecodeFailure{fields.invalid_array_length(n)};
    if (n > keys.size()) throw DecodeFailure{"trailing values, expected " + fields.array_expectation()};
    for (std::size_t i = 0; i < n; ++i) {
      (void)fields.mark(i);
      try {
        on_field(i, node.items[i]);
      } catch (DecodeFailure& failure) {
        failure.within(keys[i]);
        throw;
      }
    }
    return fields.seen();
  }
  throw DecodeFailure{fields.not_a_record(kind_text(node))};
}

// Throws "missing field `k`" for the first member of `required` (indexes into keys) not in `seen`.
void require_fields(std::uint64_t seen, const std::vector<const char*>& keys, std::initializer_list<int> required);

}  // namespace tryx
