// Reading and writing JSON text, with error texts in the system's "<message> at line L column C" form.
#include "common/json.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tryx {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// The library's own words, without its exception id, its own position prefix and the echo of the
// text it last read (which may be part of a secret, and the position already says where).
std::string library_message(std::string_view what) {
  if (std::size_t bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
  if (what.starts_with("parse error")) {
    if (std::size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  std::string message(what);
  constexpr std::string_view kEcho = "; last read: '";
  if (std::size_t echo = message.find(kEcho); echo != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    std::size_t rest = message.rfind(kExpected);
    if (rest != std::string::npos && rest > echo) {
      message.erase(echo, rest + 1 - echo);
    } else {
      message.erase(echo);
    }
  }
  // A range error quotes the whole number it read ("number overflow parsing '1e400'").
  if (std::size_t quoted = message.find(" parsing '"); quoted != std::string::npos) message.erase(quoted);
  return message;
}

// Builds the value like the library's own reader, but keeps the first error of any kind as a value: a
// number beyond the range of a double is the library's range error, not one of its syntax errors, and
// must fail the same way with its position.
class ValueBuilder : public nlohmann::detail::json_sax_dom_parser<JsonValue> {
 public:
  explicit ValueBuilder(JsonValue& root) : json_sax_dom_parser(root, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& error) {
    failed_at = position;
    message = library_message(error.what());
    return false;
  }

  std::size_t failed_at = 0;
  std::string message;
};

}  // namespace

std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  JsonStringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!strings.outside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Line (from 1) and column (bytes read on that line) after `consumed` bytes of the text.
JsonError json_error_at(std::string message, std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::string_view read = text.substr(0, consumed);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  std::size_t line_start = read.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? consumed : consumed - line_start - 1;
  return JsonError{std::move(message), line, column};
}

Result<JsonValue, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  // Nesting is checked before building anything, and a NUL byte, which JSON allows nowhere, is found first too:
  // the library would take it for the end of the text and accept whatever came before. A syntax error earlier
  // in the text still wins, so only the part up to the first of the two is read.
  const std::size_t deep = json_too_deep_at(text, max_depth);
  const std::size_t nul = text.find('\0');
  const std::size_t cut = std::min(deep, nul);
  std::string_view readable = text.substr(0, cut);
  JsonValue value;
  ValueBuilder builder(value);
  const bool parsed = JsonValue::sax_parse(readable.begin(), readable.end(), &builder,
                                           JsonValue::input_format_t::json, true, false);
  if (parsed && cut == std::string_view::npos) return value;
  if (!parsed) {
    const bool ran_out = cut != std::string_view::npos && builder.failed_at > readable.size();
    if (!ran_out) return fail(json_error_at(std::move(builder.message), text, builder.failed_at));
  }
  if (nul < deep) return fail(json_error_at("unexpected NUL byte", text, nul + 1));
  return fail(json_error_at("recursion limit exceeded", text, deep + 1));
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string to_json_text(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string to_pretty_json_text(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

std::string indent_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t indent = 0;
  auto new_line = [&] {
    out += '\n';
    out.append(indent, ' ');
  };
  JsonStringTracker strings;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (!strings.outside(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          indent += 2;
          new_line();
        }
        break;
      case '}':
      case ']':
        indent -= 2;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tryx
