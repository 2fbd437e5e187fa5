// The lowest layer's way to write a record without depending on the logging layer above it: the logging
// layer installs its facade here when it starts, and until then every record is dropped (as all records
// are before logging starts).
#pragma once

#include <string_view>

namespace tryx {

enum class LogLevel : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct LogHook {
  bool (*enabled)(LogLevel level, std::string_view target) noexcept;
  void (*write)(LogLevel level, std::string_view target, const char* file, int line, std::string_view message) noexcept;
};

// Installed by the logging layer; safe to call from any thread, any number of times.
void install_log_hook(LogHook hook) noexcept;

// True when a record of this level and target would be written; cheap, so callers check before formatting.
bool hooked_log_enabled(LogLevel level, std::string_view target) noexcept;
void hooked_log_write(LogLevel level, std::string_view target, const char* file, int line,
                      std::string_view message) noexcept;

}  // namespace tryx
