// A forked copy writes its own records whatever a thread of the parent's was writing at the fork: the fork waits for
// that record to be written whole, so the copy never finds the logger's outputs held by a thread it does not have.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "forked_copy.hpp"
#include "logging/logger.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::logging {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

TEST(ForkedLogger, ACopyForkedWhileAThreadOfTheParentsWritesARecordWritesItsOwn) {
  TempDir dir;
  std::atomic<bool> writing{false};
  std::atomic<bool> finish{false};
  LoggerOptions options;
  options.files.directory = dir.path();
  options.spec = *LogSpec::parse(log_file_spec(Level::info));
  // The parent's record stops in its console output (the file has it already) until `finish`.
  options.console = [&](std::string_view block) {
    if (block.find("the parent's record") == std::string_view::npos) return;
    writing.store(true);
    writing.notify_all();
    finish.wait(false);
  };
  ASSERT_TRUE(install_logger(std::move(*Logger::create(std::move(options)))));

  std::thread writer([] { TRYX_INFO("agent::bus", "the parent's record"); });
  writing.wait(false);
  // The writer finishes its record a moment after the fork begins: a fork that waits for it goes on then, one that
  // does not has made its copy with the record half written and the outputs held.
  std::thread releaser([&finish] {
    std::this_thread::sleep_for(200ms);
    finish.store(true);
    finish.notify_all();
  });
  const std::optional<std::string> reported = tryx::testing::report_of_forked_copy([] {
    TRYX_INFO("agent::bus", "the copy's record");
    return std::string("written");
  });
  releaser.join();
  writer.join();
  testing::uninstall_logger();

  ASSERT_TRUE(reported.has_value()) << "the copy hung on its first record";
  EXPECT_EQ(*reported, "written");
  // Both records whole, the parent's first: the fork came after it.
  const std::string file = test_support::read_file(dir.path() / "ryx.log");
  const auto parents = file.find("the parent's record\n");
  const auto copys = file.find("the copy's record\n");
  ASSERT_NE(parents, std::string::npos) << file;
  ASSERT_NE(copys, std::string::npos) << file;
  EXPECT_LT(parents, copys) << file;
}

}  // namespace
}  // namespace tryx::logging
