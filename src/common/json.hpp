// JsonValue, the JSON value that crosses every subsystem, and the one place that reads and writes JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tryx {

// nlohmann's default object is a std::map, so members stay ordered by key and
// serialised objects list their keys sorted.
using JsonValue = nlohmann::json;

// A JSON syntax or data error with its position; display() reads "<message> at line L column C".
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string display() const;
};

// Deepest nesting accepted from outside text; deeper input is refused rather than recursed into.
inline constexpr std::size_t kMaxJsonDepth = 128;

Result<JsonValue, JsonError> parse_json(std::string_view text);

// Compact form: no spaces, keys sorted.
std::string to_json_text(const JsonValue& value);
// Pretty form with a two-space indent.
std::string to_pretty_json_text(const JsonValue& value);

}  // namespace tryx
