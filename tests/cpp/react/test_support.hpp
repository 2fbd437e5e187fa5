// Test helpers shared by the engine and agent tests: log capture and running an awaitable to its end.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "logging/logger.hpp"

namespace tryx::testing {

// Installs (once per process) a logger that lets react and agent records through at debug level and
// keeps every console block; clear() between tests.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
  }

  // True when some record's message contains the text.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const std::string& block) { return block.find(text) != std::string::npos; });
  }

  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::count_if(blocks_.begin(), blocks_.end(),
                         [&](const std::string& block) { return block.find(text) != std::string::npos; });
  }

 private:
  LogCapture() {
    logging::LoggerOptions options;
    options.files.directory = std::filesystem::temp_directory_path() / "tryx-engine-test-logs";
    std::error_code ignored;
    std::filesystem::create_directories(options.files.directory, ignored);
    options.spec = *logging::LogSpec::parse("react=debug,agent=debug");
    options.console = [this](std::string_view block) {
      std::lock_guard lock(mutex_);
      blocks_.emplace_back(block);
    };
    auto logger = logging::Logger::create(std::move(options));
    if (!logger) {
      std::fprintf(stderr, "log capture: %s\n", logger.error().c_str());
      return;
    }
    logging::install_logger(std::move(logger).value());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> blocks_;
};

// Runs the awaitable on a private executor on this thread until it completes and returns its result.
template <class T>
T run_awaitable(asio::awaitable<T> awaitable) {
  asio::io_context context(1);
  std::optional<T> result;
  auto future = asio::co_spawn(
      context,
      [](asio::awaitable<T> inner, std::optional<T>* out) -> asio::awaitable<void> {
        auto value = co_await std::move(inner);
        out->emplace(std::move(value));
      }(
          std::move(awaitable), &result),
      asio::use_future);
  context.run();
  future.get();
  return std::move(*result);
}

inline void run_awaitable(asio::awaitable<void> awaitable) {
  asio::io_context context(1);
  auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
  context.run();
  future.get();
}

}  // namespace tryx::testing
