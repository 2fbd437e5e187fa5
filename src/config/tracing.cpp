// init_tracing and log_test_message: the logger of the process, set up from environment and configuration.
#include "config/tracing.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "config/default_config.hpp"
#include "config/home.hpp"
#include "logging/log_spec.hpp"
#include "logging/logger.hpp"

namespace tryx::config {

namespace {

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string configured_level_word() {
  const auto section = default_configuration_section("logging");
  if (section) {
    auto level = section->find("level");
    if (level != section->end() && level->is_string()) return level->get<std::string>();
  }
  return "error";
}

// Creates the directory and its missing parents, owner-only: the logs hold whole LLM requests and responses.
bool make_private_directories(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_private_directories(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

void report_failure(std::string_view error) {
  const std::string line = "logging: failed to init logger: " + std::string(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

logging::Level resolve_log_level() {
  std::optional<std::string> word = utf8_variable("RUST_LOG");
  if (!word) word = utf8_variable("RYX_LOG");
  if (!word) word = configured_level_word();
  return logging::level_from_word(*word).value_or(logging::Level::info);
}

void init_tracing() {
  const std::optional<std::string> home = home_directory();
  if (!home) return;
  const std::string directory = *home + "/.ryx/log";
  if (!make_private_directories(directory)) return;
  const logging::Level level = resolve_log_level();

  // A second call keeps the installed logger and its level; building another one would rotate its live file.
  // Racing calls take turns here, so only one of them ever builds a logger.
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  if (logging::logger_installed()) {
    report_failure("Logger initialization failed");
    return;
  }
  logging::LoggerOptions options;
  options.files.directory = directory;
  options.spec = *logging::LogSpec::parse(logging::log_file_spec(level));
  auto logger = logging::Logger::create(std::move(options));
  if (!logger) {
    report_failure(logger.error());
    return;
  }
  if (!logging::install_logger(std::move(logger).value())) report_failure("Logger initialization failed");
}

void log_test_message(std::string_view message) { TRYX_INFO("logging", "[TEST] {}", message); }

}  // namespace tryx::config
