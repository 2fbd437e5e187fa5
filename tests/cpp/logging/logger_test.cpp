// The facade: closed before a logger is installed, both outputs after, and a second install changing nothing.
#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include "logging/fixed_time.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::logging {
namespace {

using test_support::TempDir;

TEST(Facade, DropsEverythingUntilInstalledThenWritesBothFormsAndKeepsTheFirstLogger) {
  ASSERT_FALSE(logger_installed());
  for (Level level : {Level::trace, Level::error}) EXPECT_FALSE(enabled(level, "agent::bus"));
  TRYX_ERROR("agent::bus", "dropped {}", 1);

  TempDir dir;
  std::string console;
  LoggerOptions options;
  options.files.directory = dir.path();
  options.spec = *LogSpec::parse(log_file_spec(Level::info));
  const TimePoint now = test_support::fixed_utc_time();
  options.clock = [now] { return now; };
  options.console = [&console](std::string_view block) { console += block; };
  ASSERT_TRUE(install_logger(std::move(*Logger::create(std::move(options)))));

  EXPECT_TRUE(enabled(Level::info, "agent::bus"));
  EXPECT_FALSE(enabled(Level::debug, "agent::bus"));
  EXPECT_FALSE(enabled(Level::error, "config::loader"));
  const int line = __LINE__ + 1;
  TRYX_INFO("agent::bus", "{{\"n\":{}}}", 1);
  TRYX_DEBUG("agent::bus", "not written");
  TRYX_ERROR("config::loader", "not written");

  // A record that names its file but no line.
  write(Level::warn, "react::telemetry", "src/llm/telemetry", 0, "t");

  const std::string file = test_support::read_file(dir.path() / "ryx.log");
  EXPECT_EQ(file, "[2026-12-15 17:05:41] INFO [agent::bus] logger_test.cpp:" + std::to_string(line) +
                      " {\"n\":1}\n[2026-12-15 17:05:41] WARN [react::telemetry] telemetry:0 t\n");
  EXPECT_EQ(console, "🕒 17:05:41.123 │ INFO  │ " + std::string(__FILE__) + ":" + std::to_string(line) +
                         "\n📦 JSON:\n{\n  \"n\": 1\n}\n\n🕒 17:05:41.123 │ WARN  │ src/llm/telemetry:0\nt\n\n");

  // Control characters in a message cannot forge a line or reach a terminal: they are written as escapes.
  std::string forged = "fine\n[2026-12-15 17:05:41] ERROR [agent::bus] server:1 forged\r\x1b[2J\t\x7f\xc2\x9b\xc3\xa9";
  write(Level::info, "agent::agent::agentic", "a.cpp", 7, forged);
  const std::string escaped =
      "fine\\n[2026-12-15 17:05:41] ERROR [agent::bus] server:1 forged\\r\\u001b[2J\\t\\u007f\\u009b\xc3\xa9";
  EXPECT_TRUE(test_support::read_file(dir.path() / "ryx.log")
                  .ends_with("[2026-12-15 17:05:41] INFO [agent::agent::agentic] a.cpp:7 " + escaped + "\n"));
  EXPECT_TRUE(console.ends_with("a.cpp:7\n" + escaped + "\n\n"));

  // A second logger is refused, and the first one's level stays in force.
  LoggerOptions second;
  TempDir other;
  second.files.directory = other.path();
  second.spec = *LogSpec::parse(log_file_spec(Level::trace));
  second.console = [](std::string_view) {};
  EXPECT_FALSE(install_logger(std::move(*Logger::create(std::move(second)))));
  EXPECT_FALSE(enabled(Level::debug, "agent::bus"));

  testing::uninstall_logger();
  EXPECT_FALSE(enabled(Level::error, "agent::bus"));
}

}  // namespace
}  // namespace tryx::logging
