// A fixed instant for golden log lines: 2026-12-15 17:05:41.123 in UTC, with the process's zone set to UTC.
#pragma once

#include <cstdlib>
#include <ctime>

#include "logging/line_format.hpp"

namespace tryx::test_support {

inline logging::TimePoint fixed_utc_time() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 11;
  parts.tm_mday = 15;
  parts.tm_hour = 17;
  parts.tm_min = 5;
  parts.tm_sec = 41;
  return std::chrono::system_clock::from_time_t(::timegm(&parts)) + std::chrono::milliseconds(123);
}

}  // namespace tryx::test_support
