// Small ordered JSON writer of the LLM client: members in the order the caller writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tryx::llm::json_write {

// A JSON string: quote, backslash and control characters escaped (\b \t \n \f \r, else \u00xx);
// everything else as its UTF-8 bytes (invalid sequences become U+FFFD).
void string(std::string& out, std::string_view text);

// Shortest text that reads back as the same 32-bit value; whole values keep ".0"; magnitudes from 1e13
// up and below 1e-6 in exponent form (1e+13, 1.5e-7); NaN and the infinities as null.
void f32(std::string& out, float value);
std::string f32_text(float value);

void u64(std::string& out, std::uint64_t value);

// A JsonValue as compact text, object members in key order.
void value(std::string& out, const JsonValue& value);

// `"key":` with the separating comma when `first` is false (then sets it to false).
void key(std::string& out, std::string_view name, bool& first);

}  // namespace tryx::llm::json_write
