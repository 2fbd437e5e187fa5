// Integers of JSON text too long for Python: only integers past the digit limit, found outside strings.
#include <gtest/gtest.h>

#include <string>

#include "common/python_int_limit.hpp"

namespace tryx {
namespace {

// Builds the longest accepted run of digits and one that is a digit longer, then uses both to test
// the limit from each side. The tests cover a single number, a search through JSON text that
// returns an offset, and the wording of the refusal.
const std::string kLongest(kPythonIntMaxDigits, '7');
const std::string kTooLong = kLongest + "1";

TEST(PythonIntLimit, OnlyIntegersPastTheLimitAreTooLong) {
  struct Case {
    std::string number;
    bool too_long;
  };
  // The sign does not count as a digit, and a fraction or exponent exempts a number of any length.
  const Case cases[] = {
      {"0", false},           {"-12", false},           {kLongest, false},         {"-" + kLongest, false},
      {kTooLong, true},       {"-" + kTooLong, true},   {kTooLong + ".5", false},  {kTooLong + "e3", false},
      {kTooLong + "E3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_too_long_for_python(c.number), c.too_long) << c.number.size();
}

TEST(PythonIntLimit, FindsTheFirstTooLongIntegerOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  // Offsets count from 0 and include the minus sign, so "[1, -" gives 4. In the row expecting 14,
  // the escaped quote must not end the key, or the scan would lose track of what is inside a
  // string.
  const Case cases[] = {
      {R"({"a":[1,2.5,-3e9]})", std::string::npos},
      {"[" + kLongest + "," + kTooLong + ".0]", std::string::npos},
      {R"({"a":")" + kTooLong + R"("})", std::string::npos},
      {R"({"a\"":")" + kTooLong + R"(", "b": 1})", std::string::npos},
      {R"({"a\"":1,"b":[)" + kTooLong + "]}", 14},
      {"[1, -" + kTooLong + ", " + kTooLong + "]", 4},
      {kTooLong, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_too_long_for_python_at(c.text), c.at) << c.text.substr(0, 20);
}

TEST(PythonIntLimit, TheRefusalNamesTheDigitsAndTheLimit) {
  EXPECT_EQ(integer_too_long_for_python_text("-" + kTooLong),
            "integer of 4301 digits, beyond Python's limit of 4300 digits");
}

}  // namespace
}  // namespace tryx
