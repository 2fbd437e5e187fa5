// init_tracing in child processes: which level the environment and configuration choose, and what gets written.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "logging/temp_dir.hpp"

namespace {

using tryx::test_support::TempDir;
using tryx::test_support::read_file;

// Starts the probe program in a throwaway home directory, then judges init_tracing by the exit
// status, the two captured streams and the log files left behind. A process per run gives each
// case its own environment and a logger not yet installed. The probe puts the level's number in
// every message, which lets a test work out the chosen level from the file alone. Tests that need
// a configuration or an obstacle write it into the home before the run; running twice in one home
// shows what a later start does to an earlier log.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the probe with a clean environment: HOME set to `home` plus the given assignments.
ProbeRun run_probe(const TempDir& home, const std::string& assignments, const std::string& argument = "") {
  const std::string out = home.str() + "/probe.out";
  const std::string err = home.str() + "/probe.err";
  // The assignments stand outside the quotes so that the shell splits `RUST_LOG=warn
  // RYX_LOG=trace` into two variables. `env -i` keeps the developer's own log settings from
  // deciding the result.
  const std::string command = "cd '" + home.str() + "' && env -i HOME='" + home.str() + "' " + assignments + " '" +
                              TRACING_PROBE + "' " + argument + " >'" + out + "' 2>'" + err + "'";
  ProbeRun run;
  // The call returns once the probe has ended, so both output files are complete when they are
  // read below.
  run.status = std::system(command.c_str());
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// The lowest level of agent::bus found in the log file: the level the probe's logger was installed with.
std::string written_level(const std::string& log) {
  // The position is the number the probe prints: trace is 0 and error is 4.
  const char* words[] = {"trace", "debug", "info", "warn", "error"};
  // Goes from the most detailed level up, so the first hit is the lowest one written: a file
  // holding 1 to 4 gives `debug`. The target in a line's header is followed by `]`, not a space,
  // and cannot match.
  for (int level = 0; level < 5; ++level) {
    if (log.find("agent::bus " + std::to_string(level)) != std::string::npos) return words[level];
  }
  // Also the answer when the log file does not exist, since read_file then returns an empty
  // string.
  return "none";
}

struct LevelCase {
  const char* name;
  const char* environment;
  const char* config;  // TOML text of ~/.ryx/conf/logging.toml, or null
  const char* expected;
};

class LevelResolution : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelResolution, ChoosesTheLevelWord) {
  const LevelCase& c = GetParam();
  TempDir home;
  // With null no file is created, which is a different case from a file that lacks the key.
  if (c.config) home.write(".ryx/conf/logging.toml", c.config);
  const ProbeRun run = run_probe(home, c.environment);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string log = read_file(home.path() / ".ryx/log/ryx.log");
  EXPECT_EQ(written_level(log), c.expected) << log;
}

// `RUST_LOG` wins over `RYX_LOG`, and either wins over the configuration. A variable that is set
// but empty still counts: it gives `info` and the file's `trace` is not used. An unknown word
// gives `info`, while a missing or non-string setting gives `error`.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelResolution,
    ::testing::Values(LevelCase{"ryx_log", "RYX_LOG=debug", nullptr, "debug"},
                      LevelCase{"general_variable_first", "RUST_LOG=warn RYX_LOG=trace", "[logging]\nlevel='debug'\n",
                                "warn"},
                      LevelCase{"filter_expression", "RUST_LOG=info,zenoh=debug", nullptr, "info"},
                      LevelCase{"upper_case_word", "RYX_LOG=DEBUG", nullptr, "info"},
                      LevelCase{"empty_word", "RYX_LOG=", "[logging]\nlevel='trace'\n", "info"},
                      LevelCase{"configuration", "", "[logging]\nlevel='trace'\n", "trace"},
                      LevelCase{"configuration_not_a_string", "", "[logging]\nlevel=3\n", "error"},
                      LevelCase{"configuration_without_key", "", "[logging]\n", "error"},
                      LevelCase{"nothing_anywhere", "", nullptr, "error"},
                      LevelCase{"configuration_unrecognised", "", "[logging]\nlevel='verbose'\n", "info"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitTracing, WritesOwnComponentsOnlyToAnOwnerOnlyFileAndToStandardOutput) {
  TempDir home;
  const ProbeRun run = run_probe(home, "RYX_LOG=debug");
  ASSERT_EQ(run.status, 0);
  const std::string log = read_file(home.path() / ".ryx/log/ryx.log");
  // The digits are level numbers, so these are two debug records and one error record.
  for (const char* written : {"react::engine 1", "business 1", "agent::bus 4"}) {
    EXPECT_NE(log.find(written), std::string::npos) << written;
  }
  // `agent::bus 0` is the trace record, one step below the chosen level; the other entries are
  // refused at every level.
  for (const char* dropped : {"config::loader", "zenoh::net", "[TEST]", "agent::bus 0"}) {
    EXPECT_EQ(log.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_NE(log.find("] DEBUG [agent::bus] tracing_probe.cpp:"), std::string::npos) << log;
  // The console names the source file by its path inside the project, whatever machine built it.
  EXPECT_NE(run.out.find(" │ DEBUG │ tests/cpp/logging/tracing_probe.cpp:"), std::string::npos) << run.out;
  // The blank line after the message closes the console block.
  EXPECT_NE(run.out.find("\nagent::bus 1\n\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");

  struct stat st{};
  ASSERT_EQ(::stat((home.path() / ".ryx/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.path() / ".ryx/log/ryx.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InitTracing, SecondCallReportsAndKeepsTheFirstLoggerAndItsLevel) {
  TempDir home;
  const ProbeRun run = run_probe(home, "RYX_LOG=info", "twice");
  ASSERT_EQ(run.status, 0);
  // The refusal goes to standard error alone, and the probe still exits with 0.
  EXPECT_EQ(run.err, "logging: failed to init logger: Logger initialization failed\n");
  const std::string log = read_file(home.path() / ".ryx/log/ryx.log");
  EXPECT_EQ(written_level(log), "info");
  // The live file was not rotated away by the second call.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / ".ryx/log"), {}), 1);
}

TEST(InitTracing, AnEarlierRunsFileIsRotatedAtStart) {
  TempDir home;
  // Both runs share one home, and their levels differ so that each file can be traced to its run.
  ASSERT_EQ(run_probe(home, "RYX_LOG=error").status, 0);
  ASSERT_EQ(run_probe(home, "RYX_LOG=warn").status, 0);
  std::vector<std::string> rotated;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".ryx/log")) {
    if (entry.path().filename() != "ryx.log") rotated.push_back(read_file(entry.path()));
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(written_level(rotated[0]), "error");
  EXPECT_EQ(written_level(read_file(home.path() / ".ryx/log/ryx.log")), "warn");
}

TEST(InitTracing, LogDirectoryTakenByAFileLeavesLoggingOffSilently) {
  TempDir home;
  // A plain file sits where the log directory would have to be created.
  home.write(".ryx/log", "a file");
  const ProbeRun run = run_probe(home, "RYX_LOG=debug");
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(InitTracing, BrokenConfigurationIsReportedAndGivesError) {
  TempDir home;
  const std::string broken = home.write(".ryx/conf/broken.json", "{");
  const ProbeRun run = run_probe(home, "");
  ASSERT_EQ(run.status, 0);
  // Only the beginning is compared, which leaves the parser's own wording after it free to change.
  EXPECT_TRUE(run.err.starts_with("Failed to parse config file '" + broken + "': JSON error: ")) << run.err;
  // The broken file does not stop logging: the level falls back to the one used when nothing is
  // configured.
  EXPECT_EQ(written_level(read_file(home.path() / ".ryx/log/ryx.log")), "error");
}

}  // namespace
