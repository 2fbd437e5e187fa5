// The log filter: comma-separated "target-prefix=level" entries deciding which records are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tryx::logging {

// A level filter: a level, or nothing (off).
using LevelFilter = std::optional<Level>;

// Level words as they appear in specifications and settings: "error", "warn", "info", "debug", "trace".
std::optional<Level> level_from_word(std::string_view word) noexcept;
std::string_view level_word(Level level) noexcept;

class LogSpec {
 public:
  struct Entry {
    std::string prefix;
    LevelFilter filter;
  };

  // Parses "prefix=level,prefix=off,..."; empty entries are ignored. Fails (nullopt) on an entry without "="
  // or with an unknown level word.
  static std::optional<LogSpec> parse(std::string_view text);

  // Whether a record passes: the entry with the longest prefix that is a byte-wise prefix of the target decides;
  // a target matching no entry is dropped.
  bool allows(Level level, std::string_view target) const noexcept;

  // The most detailed level any entry lets through; nullopt when every entry is off.
  LevelFilter most_detailed() const noexcept;

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The filter the logger is installed with: the system's own components at `level`, the messaging,
// HTTP/2 and TLS libraries off.
std::string log_file_spec(Level level);

}  // namespace tryx::logging
