// The file line and the console block, character for character, at a fixed time.
#include "logging/line_format.hpp"

#include <gtest/gtest.h>

#include "logging/fixed_time.hpp"

namespace tryx::logging {
namespace {

// Renders records at one fixed UTC instant through the plain and the console formatter and
// compares the whole result with a literal. The helpers start from an empty string, because the
// formatters write into a string they are given, so what comes back is one record's output. The
// tests pass records built by hand, or a shared warning in which the message alone varies.
std::string plain(const RecordView& record) {
  std::string out;
  format_plain_log_line(out, test_support::fixed_utc_time(), record);
  return out;
}

std::string console(const RecordView& record) {
  std::string out;
  format_json_log_line(out, test_support::fixed_utc_time(), record);
  return out;
}

RecordView bus_warning(std::string_view message) {
  return RecordView{Level::warn, "agent::bus", "a/b/server", 628, message};
}

TEST(PlainLine, GoldenForms) {
  EXPECT_EQ(plain(bus_warning("x")), "[2026-12-15 17:05:41] WARN [agent::bus] server:628 x");
  EXPECT_EQ(plain(RecordView{Level::error, std::nullopt, std::nullopt, std::nullopt, "m"}),
            "[2026-12-15 17:05:41] ERROR [] unknown:0 m");
  // The message is kept as it is, JSON or several lines.
  EXPECT_EQ(plain(bus_warning("{\"b\":1}\nnext")), "[2026-12-15 17:05:41] WARN [agent::bus] server:628 {\"b\":1}\nnext");
  // A path ending in `..` has no file name to cut down to, so it is shown whole, where
  // `a/b/server` becomes `server`.
  EXPECT_EQ(plain(RecordView{Level::debug, "m", "dir/..", 1, "z"}), "[2026-12-15 17:05:41] DEBUG [m] dir/..:1 z");
}

TEST(ConsoleBlock, HeaderPadsTheLevelAndShowsTheFullPath) {
  EXPECT_EQ(console(bus_warning("x")), "🕒 17:05:41.123 │ WARN  │ a/b/server:628\nx\n");
  // An empty message still gets its own line, hence two line feeds after the header.
  EXPECT_EQ(console(RecordView{Level::error, std::nullopt, std::nullopt, std::nullopt, ""}),
            "🕒 17:05:41.123 │ ERROR │ unknown:0\n\n");
  EXPECT_EQ(console(RecordView{Level::trace, "t", "f.cpp", 3, "y"}), "🕒 17:05:41.123 │ TRACE │ f.cpp:3\ny\n");
}

TEST(ConsoleBlock, JsonMessagesArePrettyPrintedFromTheParsedValue) {
  const std::string header = "🕒 17:05:41.123 │ WARN  │ a/b/server:628\n";
  // Object keys come out sorted, and ` 1e2 ` is reprinted from its value as `100.0`, without its
  // spaces. Text that is blank or has something after the JSON value stays as it was, and so do
  // 129 nested arrays, although their brackets balance.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":[1,2]})", "📦 JSON:\n{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}"},
      {"42", "📦 JSON:\n42"},
      {" 1e2 ", "📦 JSON:\n100.0"},
      {R"({"k":"é","e":{},"l":[]})", "📦 JSON:\n{\n  \"e\": {},\n  \"k\": \"é\",\n  \"l\": []\n}"},
      {"hello", "hello"},
      {"   ", "   "},
      {R"({"a":1} more)", R"({"a":1} more)"},
      {std::string(129, '[') + std::string(129, ']'), std::string(129, '[') + std::string(129, ']')},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(console(bus_warning(message)), header + shown + "\n") << message;
}

}  // namespace
}  // namespace tryx::logging
