// The log filter the logger is installed with, and how it matches targets.
#include "logging/log_spec.hpp"

#include <gtest/gtest.h>

namespace tryx::logging {
namespace {

// Parses filter text into a LogSpec, then asks it which pairs of level and target pass. One test
// takes the text the logger itself is installed with, the other takes small hand-written filters
// that set overlapping prefixes against each other or fail to parse.
TEST(LogSpec, SystemSpecificationLetsOnlyOwnComponentsThroughByPlainPrefix) {
  const std::string text = log_file_spec(Level::debug);
  EXPECT_EQ(text, "bus=debug,agent=debug,react=debug,tryx=debug,zenoh=off,h2=off,rustls=off");
  const auto spec = LogSpec::parse(text);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->most_detailed(), Level::debug);
  // `business` passes because `bus` is compared as bare characters, with no stop at `::`. The
  // empty target begins with none of the prefixes.
  const std::pair<std::string_view, bool> targets[] = {
      {"agent::bus", true},       {"react::engine", true},  {"business", true},  {"tryx", true},
      {"config::loader", false},  {"logging", false},       {"zenoh::net::runtime", false},
      {"h2::codec", false},       {"", false},
  };
  for (const auto& [target, passes] : targets) EXPECT_EQ(spec->allows(Level::debug, target), passes) << target;
  EXPECT_FALSE(spec->allows(Level::trace, "agent::bus"));
  EXPECT_TRUE(spec->allows(Level::error, "agent::bus"));
}

TEST(LogSpec, LongestPrefixDecidesAndBadEntriesAreRefused) {
  const auto spec = LogSpec::parse("agent=error, agent::bus=trace");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->allows(Level::trace, "agent::bus"));
  // Here `agent` is the sole matching prefix, and its `error` level shuts out `warn`.
  EXPECT_FALSE(spec->allows(Level::warn, "agent::hooks"));
  EXPECT_FALSE(LogSpec::parse("agent"));
  EXPECT_FALSE(LogSpec::parse("agent=loud"));
  // A filter made of `off` entries alone lets no level through, so there is no most detailed one.
  EXPECT_EQ(LogSpec::parse("zenoh=off")->most_detailed(), std::nullopt);
}

}  // namespace
}  // namespace tryx::logging
