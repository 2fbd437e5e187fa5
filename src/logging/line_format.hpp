// The two written forms of a log record: the one-line file form and the console block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tryx::logging {

// What the formats read of a record; views borrowed for the call.
struct RecordView {
  Level level = Level::info;
  std::optional<std::string_view> module_path;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;
  std::string_view message;
};

using TimePoint = std::chrono::system_clock::time_point;

// "[%Y-%m-%d %H:%M:%S] LEVEL [module] file-name:line message" in local time, without a line feed.
void format_plain_log_line(std::string& out, TimePoint time, const RecordView& record);

// "🕒 %H:%M:%S.mmm │ LEVEL │ path:line", a line feed, then the message (a JSON message pretty-printed after
// "📦 JSON:"), then a line feed.
void format_json_log_line(std::string& out, TimePoint time, const RecordView& record);

// A record's message as the logger writes it: every control character (C0, DEL and the C1 range) replaced by
// an escape ("\n", "\r", "\t", else "\u001b" and the like), so that text that reaches a log from outside (a
// model's answer, a peer's payload) can neither start a line of its own nor send a terminal escape sequences.
// Returns `message` itself when there is nothing to escape, else a view of `storage`, which it fills.
std::string_view escape_control_characters(std::string_view message, std::string& storage);

// Upper-case level word: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view upper_level_word(Level level) noexcept;

}  // namespace tryx::logging
