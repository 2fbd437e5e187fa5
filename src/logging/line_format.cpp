// Formatting of log records for the log files and for standard output.
#include "logging/line_format.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/json.hpp"

namespace tryx::logging {

namespace {

// Uses localtime_r, which fills the caller's struct, because localtime's shared buffer could be
// overwritten by another thread. Fractions of a second are lost here; format_json_log_line works
// out its milliseconds separately.
std::tm local_tm(TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

void append_time(std::string& out, const std::tm& parts, const char* pattern) {
  char buffer[64];
  // strftime returns 0 when the text does not fit, and then nothing is appended. The patterns used
  // here need 19 and 8 characters.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts);
  out.append(buffer, n);
}

// The last component of a path when it is an ordinary name; otherwise the whole path.
std::string_view file_name_of(std::string_view path) {
  std::string_view name = path;
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) name = path.substr(slash + 1);
  // For "src/a/" the part after the slash is empty, so the whole path is returned.
  if (name.empty() || name == "." || name == "..") return path;
  return name;
}

}  // namespace

// The result may point into `message` or `storage`, so both must outlive it.
std::string_view escape_control_characters(std::string_view message, std::string& storage) {
  // A C1 control is U+0080 to U+009F, encoded as 0xC2 followed by 0x80 to 0x9F.
  const auto control_length = [&message](std::size_t at) -> std::size_t {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for being below
    // 0x20; the cast prevents that.
    const auto c = static_cast<unsigned char>(message[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && at + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
  };
  std::size_t at = 0;
  while (at < message.size() && control_length(at) == 0) ++at;
  if (at == message.size()) return message;

  // assign replaces whatever `storage` held before, so a caller may reuse it.
  storage.assign(message.substr(0, at));
  while (at < message.size()) {
    const std::size_t length = control_length(at);
    if (length == 0) {
      storage += message[at++];
      continue;
    }
    const unsigned code = length == 1 ? static_cast<unsigned char>(message[at])
                                      : static_cast<unsigned char>(message[at + 1]);
    switch (code) {
      case '\n': storage += "\\n"; break;
      case '\r': storage += "\\r"; break;
      case '\t': storage += "\\t"; break;
      default: storage += fmt::format("\\u{:04x}", code); break;
    }
    at += length;
  }
  return storage;
}

std::string_view upper_level_word(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// Appends to `out` without clearing it and does no escaping: the message stays on one line because
// Logger::write has escaped it beforehand.
void format_plain_log_line(std::string& out, TimePoint time, const RecordView& record) {
  out += '[';
  append_time(out, local_tm(time), "%Y-%m-%d %H:%M:%S");
  out += "] ";
  out += upper_level_word(record.level);
  out += " [";
  if (record.module_path) out += *record.module_path;
  out += "] ";
  out += record.file ? file_name_of(*record.file) : std::string_view("unknown");
  out += ':';
  out += fmt::format_int(record.line.value_or(0)).str();
  out += ' ';
  out += record.message;
}

void format_json_log_line(std::string& out, TimePoint time, const RecordView& record) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  out += "🕒 ";
  append_time(out, local_tm(time), "%H:%M:%S");
  // The remainder keeps the sign of the count, so times before 1970 give a negative one: -250
  // becomes 750.
  out += fmt::format(".{:03d}", millis < 0 ? millis + 1000 : millis);
  out += " │ ";
  // Padded to five characters, the length of "ERROR", so that the columns line up.
  out += fmt::format("{:<5}", upper_level_word(record.level));
  out += " │ ";
  out += record.file ? *record.file : std::string_view("unknown");
  out += ':';
  out += fmt::format_int(record.line.value_or(0)).str();
  out += '\n';
  // Shown pretty from the parsed value (not from the text), so keys come out sorted and numbers canonical.
  if (auto parsed = parse_json(record.message); parsed.ok()) {
    out += "📦 JSON:\n";
    out += to_pretty_json_text(*parsed);
  } else {
    out += record.message;
  }
  // LineFormatter adds a line feed of its own, so on the console a blank line follows each block.
  out += '\n';
}

}  // namespace tryx::logging
