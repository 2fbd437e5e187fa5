// Durations as log lines write them: "1.5s", "1.234567ms", "12µs", "0ns".
#pragma once

#include <chrono>
#include <string>

namespace tryx::llm {

// The largest of s, ms, µs, ns that gives an integer part of at least 1 (ns below one microsecond), the
// fraction as decimals without trailing zeros.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace tryx::llm
