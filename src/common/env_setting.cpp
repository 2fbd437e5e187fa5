// Reading and checking the TRYX_ settings; each unusable value is reported once per variable.
#include "common/env_setting.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/process_stamp.hpp"

namespace tryx {
namespace {

// The variables reported so far. Leaked: settings may be read while static destructors run at exit.
struct Reports {
  std::mutex mutex;
  std::set<std::string> reported;
};

void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;

// Locked around a fork, so that a forked copy (which reads settings again as it builds its own runtime and HTTP
// loop) finds the record whole and its lock free: a thread of the parent's may be writing a report at the fork.
constexpr ForkRenewal kRenewal{.before = &lock_for_fork, .in_parent = &unlock_after_fork, .in_copy = &unlock_after_fork};

Reports& reports() {
  static Reports* made = [] {
    auto* fresh = new Reports;
    renew_after_fork(ForkStep::setting_reports, kRenewal);
    return fresh;
  }();
  return *made;
}

void lock_for_fork() noexcept { reports().mutex.lock(); }
void unlock_after_fork() noexcept { reports().mutex.unlock(); }

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (reports(), true);

// Names each variable once, however often it is read (some are read by every object that uses them).
void report_once(const char* name, std::string_view value, const std::string& instead) {
  Reports& record = reports();
  std::lock_guard lock(record.mutex);
  if (!record.reported.insert(name).second) return;
  std::fprintf(stderr, "tryx: %s=\"%.*s\" %s\n", name, static_cast<int>(value.size()), value.data(), instead.c_str());
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::uint64_t count_setting(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const std::string_view value(text);
  const std::string range = "the range " + std::to_string(min) + " to " + std::to_string(max);
  if (value.find_first_not_of("0123456789") != std::string_view::npos) {
    report_once(name, value, "is not a whole number in " + range + "; using " + std::to_string(fallback));
    return fallback;
  }
  // Past twenty digits the number is above any range.
  const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
  const std::uint64_t number = digits.size() > 19 ? UINT64_MAX : std::strtoull(std::string(digits).c_str(), nullptr, 10);
  if (number < min) {
    report_once(name, value, "is below " + range + "; using " + std::to_string(fallback));
    return fallback;
  }
  if (number > max) {
    report_once(name, value, "is above " + range + "; using " + std::to_string(max));
    return max;
  }
  return number;
}

bool switch_setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  const std::string word = lower(text);
  if (word == "1" || word == "true" || word == "yes" || word == "y" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "n" || word == "off") return false;
  report_once(name, text, "is not a switch (1, true, yes, y, on or 0, false, no, n, off); taking it as off");
  return false;
}

}  // namespace tryx
