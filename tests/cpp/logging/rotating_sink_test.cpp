// Rotation of the log file: renaming at start, the size boundary, collision-free names, the kept count, modes.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "logging/fixed_time.hpp"
#include "logging/logger.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::logging {
namespace {

using test_support::TempDir;
using test_support::read_file;

std::unique_ptr<Logger> make_logger(const TempDir& dir, std::uint64_t max_bytes, std::size_t kept = 10) {
  LoggerOptions options;
  options.files.directory = dir.path();
  options.files.max_bytes = max_bytes;
  options.files.kept_files = kept;
  options.spec = *LogSpec::parse("agent=trace");
  const TimePoint now = test_support::fixed_utc_time();
  options.clock = [now] { return now; };
  options.console = [](std::string_view) {};
  auto logger = Logger::create(std::move(options));
  EXPECT_TRUE(logger.ok());
  return std::move(logger).value();
}

std::vector<std::string> rotated_names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != "ryx.log") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void log(Logger& logger, std::string_view message) { logger.write(Level::info, "agent", "f", 1, message); }

// The file line of `message` at the fixed time, line feed included.
std::string line_of(std::string_view message) {
  return "[2026-12-15 17:05:41] INFO [agent] f:1 " + std::string(message) + "\n";
}

TEST(RotatingFile, AFileLeftByAnEarlierProcessIsRenamedAtStart) {
  TempDir dir;
  dir.write("ryx.log", "earlier\n");
  auto logger = make_logger(dir, 1000);
  log(*logger, "now");
  EXPECT_EQ(read_file(dir.path() / "ryx.log"), line_of("now"));
  const auto names = rotated_names(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("ryx_") && names[0].ends_with(".log") && names[0].size() == 27) << names[0];
  EXPECT_EQ(read_file(dir.path() / names[0]), "earlier\n");
}

TEST(RotatingFile, RotatesOnlyOnceTheFileHoldsMoreThanTheLimit) {
  TempDir dir;
  const std::size_t limit = 100;
  const std::string first(limit - line_of("").size(), 'a');
  ASSERT_EQ(line_of(first).size(), limit);
  auto logger = make_logger(dir, limit);
  log(*logger, first);
  log(*logger, "b");  // the file holds exactly the limit: this record still goes in
  EXPECT_TRUE(rotated_names(dir).empty());
  log(*logger, "c");  // now it holds more: rotated before this record
  EXPECT_EQ(rotated_names(dir), std::vector<std::string>{"ryx_2026-12-15H17-05-41.log"});
  EXPECT_EQ(read_file(dir.path() / "ryx_2026-12-15H17-05-41.log"), line_of(first) + line_of("b"));
  EXPECT_EQ(read_file(dir.path() / "ryx.log"), line_of("c"));
}

TEST(RotatingFile, RotationsWithinOneSecondKeepEveryFileAndPruneToTheKeptCount) {
  TempDir dir;
  dir.write("notes.txt", "not a log");
  auto logger = make_logger(dir, 0, 10);
  // With a limit of 0 every record after the first starts a new file; the clock never moves.
  for (int i = 0; i <= 12; ++i) log(*logger, std::to_string(i));
  auto names = rotated_names(dir);
  ASSERT_EQ(names.size(), 11u);  // notes.txt, untouched, and ten rotated files
  EXPECT_EQ(names.front(), "notes.txt");
  // Twelve rotations: the two oldest (records 0 and 1) are gone, records 2..11 remain, 12 is current.
  std::vector<std::string> contents;
  for (std::size_t i = 1; i < names.size(); ++i) contents.push_back(read_file(dir.path() / names[i]));
  std::sort(contents.begin(), contents.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(line_of("").size() - 1)) < std::stoi(b.substr(line_of("").size() - 1));
  });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(contents[i], line_of(std::to_string(i + 2)));
  EXPECT_EQ(read_file(dir.path() / "ryx.log"), line_of("12"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ryx_2026-12-15H17-05-41-11.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ryx_2026-12-15H17-05-41.log"));
}

TEST(RotatingFile, FilesAreReadableByTheirOwnerOnly) {
  TempDir dir;
  auto logger = make_logger(dir, 0);
  log(*logger, "1");
  log(*logger, "2");
  for (const char* name : {"ryx.log", "ryx_2026-12-15H17-05-41.log"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
}  // namespace tryx::logging
