// The process's logger: a log filter and the outputs (rotating file, console copy) records go to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "logging/log.hpp"
#include "logging/log_spec.hpp"
#include "logging/rotating_file_sink.hpp"

namespace spdlog::sinks {
class sink;
}

namespace tryx::logging {

struct LoggerOptions {
  RotationSettings files;
  LogSpec spec;
  // Time source for record stamps and rotated names; the system clock when empty. Tests inject a fixed one.
  Clock clock;
  // Receives each formatted console block (its trailing line feed included); standard output when empty.
  std::function<void(std::string_view)> console;
};

// Owns its sinks; write() may be called from any thread: records reach the outputs one at a time, under the
// logger's one lock (the sinks have none of their own).
class Logger {
 public:
  static Result<std::unique_ptr<Logger>, std::string> create(LoggerOptions options);
  ~Logger();

  bool accepts(Level level, std::string_view target) const noexcept { return spec_.allows(level, target); }
  const LogSpec& spec() const noexcept { return spec_; }

  // Formats and writes a record that the filter lets through; failures of an output are swallowed.
  void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept;

  // The lock every record is written under. The fork handler holds it across a fork (log.cpp), so that a forked
  // copy never finds it held by a thread it does not have, nor a record half written.
  void lock_outputs() noexcept { outputs_mutex_.lock(); }
  void unlock_outputs() noexcept { outputs_mutex_.unlock(); }

 private:
  Logger() = default;

  std::mutex outputs_mutex_;
  LogSpec spec_;
  Clock clock_;
  std::shared_ptr<spdlog::sinks::sink> file_sink_;
  std::shared_ptr<spdlog::sinks::sink> console_sink_;
};

// Installs the process's one logger and opens the facade up to the filter's most detailed level.
// Returns false, and leaves the installed logger and the facade's level untouched, when one is installed.
bool install_logger(std::unique_ptr<Logger> logger);

bool logger_installed() noexcept;

namespace testing {
// Removes the installed logger and closes the facade again (tests only: no record may be in flight).
std::unique_ptr<Logger> uninstall_logger();
}  // namespace testing

}  // namespace tryx::logging
