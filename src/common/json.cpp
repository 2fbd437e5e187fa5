// Reading and writing JSON text, with error texts in the system's "<message> at line L column C" form.
#include "common/json.hpp"

#include <fmt/format.h>

namespace tryx {

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Line and column (both from 1) of the byte offset where the parser stopped.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Result<JsonValue, JsonError> parse_json(std::string_view text) {
  bool too_deep = false;
  auto depth_guard = [&](int depth, JsonValue::parse_event_t, JsonValue&) {
    if (static_cast<std::size_t>(depth) > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  try {
    JsonValue value = JsonValue::parse(text.begin(), text.end(), depth_guard, true, false);
    if (too_deep) return fail(JsonError{"recursion limit exceeded", 1, 1});
    return value;
  } catch (const JsonValue::parse_error& error) {
    auto [line, column] = position_of(text, error.byte == 0 ? 0 : error.byte - 1);
    return fail(JsonError{"invalid JSON", line, column});
  }
}

std::string to_json_text(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string to_pretty_json_text(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace tryx
