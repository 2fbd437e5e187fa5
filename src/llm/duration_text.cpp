// Duration texts of the timing log lines.
#include "llm/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tryx::llm {

// Tries the units from largest to smallest and writes the first that fits, with integer arithmetic
// throughout so no digit is rounded; negative durations count as zero.
std::string duration_text(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  struct Unit {
    std::int64_t size;
    int digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    std::int64_t rest = ns % unit.size;
    if (rest != 0) {
      // Zero padding keeps the decimal places: 1,050,000 ns leaves 50,000, written "050000" and
      // trimmed to "05", giving "1.05ms".
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.suffix;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace tryx::llm
