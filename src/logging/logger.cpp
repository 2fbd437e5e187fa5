// The logger's outputs: spdlog sinks fed with records formatted by the system's two line forms.
#include "logging/logger.hpp"

#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/line_format.hpp"

namespace tryx::logging {

namespace {

using FormatFn = void (*)(std::string&, TimePoint, const RecordView&);

Level level_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Adapts one of the line forms to spdlog's formatter interface; the logger name carries the module path.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(FormatFn format) : format_(format) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    RecordView record;
    record.level = level_of(msg.level);
    if (msg.logger_name.size() > 0) record.module_path = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    // A record may name its file without a line (line 0); spdlog's empty() would drop the file too.
    if (msg.source.filename != nullptr) {
      record.file = msg.source.filename;
      record.line = static_cast<std::uint32_t>(msg.source.line);
    }
    record.message = std::string_view(msg.payload.data(), msg.payload.size());
    std::string text;
    format_(text, msg.time, record);
    // Each formatted record is followed by a line feed when written.
    text += '\n';
    dest.append(text.data(), text.data() + text.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(format_); }

 private:
  FormatFn format_;
};

// Console copy handed to a function (tests capture it this way).
class CallbackSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string_view)> callback) : callback_(std::move(callback)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    callback_(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> callback_;
};

}  // namespace

Result<std::unique_ptr<Logger>, std::string> Logger::create(LoggerOptions options) {
  std::unique_ptr<Logger> logger(new Logger());
  logger->spec_ = std::move(options.spec);
  logger->clock_ = options.clock ? options.clock : Clock([] { return std::chrono::system_clock::now(); });
  try {
    auto file_sink = RotatingFileSink::open(std::move(options.files), logger->clock_);
    if (!file_sink) return fail(std::move(file_sink).error());
    logger->file_sink_ = std::move(*file_sink);
    logger->file_sink_->set_formatter(std::make_unique<LineFormatter>(&format_plain_log_line));
    if (options.console) {
      logger->console_sink_ = std::make_shared<CallbackSink>(std::move(options.console));
    } else {
      logger->console_sink_ = std::make_shared<spdlog::sinks::stdout_sink_st>();
    }
    logger->console_sink_->set_formatter(std::make_unique<LineFormatter>(&format_json_log_line));
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
  return logger;
}

Logger::~Logger() = default;

void Logger::write(Level level, std::string_view target, const char* file, int line,
                   std::string_view message) noexcept {
  if (!spec_.allows(level, target)) return;
  try {
    // Escaped once here, for every record and both outputs.
    std::string escaped;
    const std::string_view text = escape_control_characters(message, escaped);
    // One instant per record, shared by both outputs.
    spdlog::details::log_msg msg(clock_(), spdlog::source_loc{file, line > 0 ? line : 0, nullptr},
                                 spdlog::string_view_t(target.data(), target.size()), spdlog_level(level),
                                 spdlog::string_view_t(text.data(), text.size()));
    std::lock_guard outputs(outputs_mutex_);
    for (auto* sink : {file_sink_.get(), console_sink_.get()}) {
      try {
        sink->log(msg);
      } catch (...) {
        // An output that fails loses this record; the others still get it.
      }
    }
  } catch (...) {
  }
}

}  // namespace tryx::logging
