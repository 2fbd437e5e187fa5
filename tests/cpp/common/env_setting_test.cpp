// Settings from the environment: what each value gives, and that an unusable one is named once on stderr.
#include "common/env_setting.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tryx {
namespace {

// Checks two readers of environment variables: one for a bounded count, one for an on/off switch.
// Each count row is set in its own variable and read twice with a default of 7 and a range of 2 to
// 100, while stderr is captured around both reads. Both reads must give the same value, and a
// complaint may appear only once. The switch test follows the same pattern with a list of accepted
// words and one odd word.
struct CountCase {
  // An empty string sets the variable to nothing, which differs from nullptr, but both rows expect
  // 7 without a message.
  const char* value;  // nullptr: unset
  std::uint64_t expected;
  const char* named;  // what stderr says after the value, or nullptr when nothing is said
};

class CountSetting : public testing::TestWithParam<CountCase> {};

// Each case reads a variable of its own ("TRYX_TEST_COUNT_<case number>"), since each variable is named at most
// once per process.
std::string variable_of_this_case() {
  // The test name ends in the row's index, as in "GivesTheValueOrSaysWhatItUsesInstead/11", so the
  // text after the slash gives "TRYX_TEST_COUNT_11".
  const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
  return "TRYX_TEST_COUNT_" + test.substr(test.find('/') + 1);
}

TEST_P(CountSetting, GivesTheValueOrSaysWhatItUsesInstead) {
  const CountCase& c = GetParam();
  const std::string name = variable_of_this_case();
  if (c.value != nullptr) ::setenv(name.c_str(), c.value, 1);
  testing::internal::CaptureStderr();
  const std::uint64_t first = count_setting(name.c_str(), 7, 2, 100);
  // The second read must return the same value silently; a repeated message would make the
  // captured text differ from the single expected line.
  const std::uint64_t second = count_setting(name.c_str(), 7, 2, 100);
  const std::string said = testing::internal::GetCapturedStderr();
  ::unsetenv(name.c_str());
  EXPECT_EQ(first, c.expected);
  EXPECT_EQ(second, c.expected);
  if (c.named == nullptr) {
    EXPECT_EQ(said, "");
  } else {
    // Row 11 expects: tryx: TRYX_TEST_COUNT_11="101" is above the range 2 to 100; using 100. A row
    // with a message needs a non-null value, since the value is joined into this text.
    EXPECT_EQ(said, "tryx: " + name + "=\"" + c.value + "\" " + c.named + "\n");
  }
}

// Values that are too low or unreadable fall back to 7, but values that are too high become 100.
// That holds even for 18446744073709551616, one more than 64 bits can hold. "0042" is read as
// decimal 42, not as octal.
INSTANTIATE_TEST_SUITE_P(
    Values, CountSetting,
    testing::Values(CountCase{nullptr, 7, nullptr}, CountCase{"", 7, nullptr}, CountCase{"2", 2, nullptr},
                    CountCase{"100", 100, nullptr}, CountCase{"0042", 42, nullptr},
                    CountCase{"1", 7, "is below the range 2 to 100; using 7"},
                    CountCase{"0", 7, "is below the range 2 to 100; using 7"},
                    CountCase{"-5", 7, "is not a whole number in the range 2 to 100; using 7"},
                    CountCase{"lots", 7, "is not a whole number in the range 2 to 100; using 7"},
                    CountCase{" 8", 7, "is not a whole number in the range 2 to 100; using 7"},
                    CountCase{"8k", 7, "is not a whole number in the range 2 to 100; using 7"},
                    CountCase{"101", 100, "is above the range 2 to 100; using 100"},
                    CountCase{"18446744073709551616", 100, "is above the range 2 to 100; using 100"},
                    CountCase{"99999999999999999999999", 100, "is above the range 2 to 100; using 100"}));

TEST(SwitchSetting, TakesTheUsualWordsAndNamesOthersOnce) {
  const std::pair<const char*, bool> words[] = {
      {"1", true},  {"true", true},   {"YES", true}, {"y", true}, {"On", true},
      {"0", false}, {"false", false}, {"no", false}, {"N", false}, {"OFF", false}, {"", false}};
  for (const auto& [word, on] : words) {
    ::setenv("TRYX_TEST_SWITCH", word, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(switch_setting("TRYX_TEST_SWITCH"), on) << word;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << word;
  }
  ::unsetenv("TRYX_TEST_SWITCH");
  EXPECT_FALSE(switch_setting("TRYX_TEST_SWITCH"));
  ::setenv("TRYX_TEST_SWITCH_ODD", "maybe", 1);
  // One capture spans both reads, so the single expected line also proves that the second read
  // said nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(switch_setting("TRYX_TEST_SWITCH_ODD"));
  EXPECT_FALSE(switch_setting("TRYX_TEST_SWITCH_ODD"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tryx: TRYX_TEST_SWITCH_ODD=\"maybe\" is not a switch (1, true, yes, y, on or 0, false, no, n, off); "
            "taking it as off\n");
  ::unsetenv("TRYX_TEST_SWITCH_ODD");
}

}  // namespace
}  // namespace tryx
