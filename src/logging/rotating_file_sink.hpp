// A file sink that rotates by size into time-stamped files and keeps a bounded number of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "common/result.hpp"
#include "logging/line_format.hpp"

namespace tryx::logging {

struct RotationSettings {
  std::filesystem::path directory;
  std::string base_name = "ryx";
  std::string suffix = "log";
  // The current file is rotated before a record once it holds strictly more than this many bytes.
  std::uint64_t max_bytes = 10'000'000;
  // Rotated files kept after each rotation; older ones are deleted.
  std::size_t kept_files = 10;
};

using Clock = std::function<TimePoint()>;

// Writes formatted records to "<base>.<suffix>" in the directory; a full file becomes
// "<base>_<%Y-%m-%dH%H-%M-%S>.<suffix>" (the time the file was started, local time), with "-N" added to the
// time when a file of that name already exists. Files are created readable and writable by their owner only.
// One writer at a time: the logger that owns it writes its records under its own lock. Write failures drop the
// record.
class RotatingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Starts the sink: an existing current file (from an earlier process) is first given its rotated name.
  static Result<std::shared_ptr<RotatingFileSink>, std::string> open(RotationSettings settings, Clock clock);

  RotatingFileSink(RotationSettings settings, Clock clock);
  ~RotatingFileSink() override;

  std::filesystem::path current_path() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string open_current_();  // empty on success, else the error text
  void rotate_(TimePoint started);
  void prune_();
  void write_all_(const char* data, std::size_t size);

  RotationSettings settings_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  TimePoint started_{};
};

// The rotated-file name for a file started at `started` ("-N" suffix on the infix when n > 0).
std::string rotated_file_name(const RotationSettings& settings, TimePoint started, unsigned n);

}  // namespace tryx::logging
