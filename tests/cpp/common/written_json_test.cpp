// JSON passed on as written: every number keeps its text through the ordered tree (integers beyond 64 bits,
// a float's digits, numbers beyond a double's range, which read as infinities) into the compact text, whose
// members come in key order as a JsonValue's do; strings stay strings, and text that is not JSON is refused
// with the reader's message. One read keeps the compact text and what Python makes of the value for every
// later reader.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/json_tree.hpp"
#include "common/written_json_read.hpp"

namespace tryx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Integers without an exponent: 308 nines still fit a double, 309 do not.
const std::string kFits = std::string(308, '9');
const std::string kBeyond = "[" + kFits + "," + std::string(309, '9') + "]";

struct WrittenCase {
  const char* name;
  const char* text;
  const char* compact;  // nullptr when the text is refused
  JsonValue value;      // the value read, for a text that reads
};

class WrittenJsonReading : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenJsonReading, KeepsEveryNumberAsWritten) {
  const WrittenCase& c = GetParam();
  std::string error;
  auto read = read_written_json(c.text, &error);
  if (c.compact == nullptr) {
    ASSERT_FALSE(read);
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(*read->text(), c.text);
  EXPECT_EQ(compact_written_text(*read), c.compact);
  EXPECT_EQ(read->value(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenJsonReading,
    ::testing::Values(
        WrittenCase{"beyond_64_bits", R"({"z": 123456789012345678901234567890, "a": -9223372036854775809})",
                    R"({"a":-9223372036854775809,"z":123456789012345678901234567890})",
                    JsonValue{{"z", 1.2345678901234568e29}, {"a", -9223372036854775809.0}}},
        WrittenCase{"unsigned_max_and_one_more", "[18446744073709551615, 18446744073709551616]",
                    "[18446744073709551615,18446744073709551616]",
                    JsonValue::array({18446744073709551615ULL, 18446744073709551616.0})},
        WrittenCase{"beyond_a_double_in_order", "[-1e400, 1, 1E+999, 2.5, 0]", "[-1e400,1,1E+999,2.5,0]",
                    JsonValue::array({-kInf, 1, kInf, 2.5, 0})},
        WrittenCase{"beyond_a_double_alone", " 1e400 ", "1e400", JsonValue(kInf)},
        WrittenCase{"beyond_a_double_by_its_digits", kBeyond.c_str(), kBeyond.c_str(),
                    JsonValue::array({std::stod(kFits), kInf})},
        WrittenCase{"digits_and_signs", "[0.10000000000000000001, -0.0, 1e-400, 1E2]",
                    "[0.10000000000000000001,-0.0,1e-400,1E2]", JsonValue::array({0.1, -0.0, 0.0, 100.0})},
        WrittenCase{"numbers_in_strings_untouched", R"({"s": "1e400 \"2e999\" \\", "n": [1e400]})",
                    R"({"n":[1e400],"s":"1e400 \"2e999\" \\"})", JsonValue{{"s", "1e400 \"2e999\" \\"}, {"n", {kInf}}}},
        WrittenCase{"repeated_member_later", R"({"b": 1, "a": 1, "b": 2e999})", R"({"a":1,"b":2e999})",
                    JsonValue{{"a", 1}, {"b", kInf}}},
        WrittenCase{"not_a_number_after_all", "[1e400.5]", nullptr, {}},
        WrittenCase{"trailing_text", R"({"n": 1e400} x)", nullptr, {}},
        WrittenCase{"unclosed", R"({"n": 12345678901234567890123)", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OneReadCase {
  const char* name;
  std::string text;
  std::string compact;  // kept by the read
  bool value_exact;     // the value converts to what json.loads gives
  std::string python_refusal;
};

class OneRead : public ::testing::TestWithParam<OneReadCase> {};

// One read keeps what every later reader needs: the compact text with the numbers as written (the text itself
// when it is already that), whether the value holds every number as Python reads it, and whether Python reads
// the text at all; the kept text is what a second read of the text would write.
TEST_P(OneRead, KeepsTheCompactTextAndWhatPythonMakesOfIt) {
  const OneReadCase& c = GetParam();
  WrittenRead read = read_written(c.text);
  ASSERT_TRUE(read.json) << read.error;
  const std::string* kept = read.json->kept_compact_text();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, c.compact);
  EXPECT_EQ(*kept, parse_json_tree(c.text)->compact_text());
  EXPECT_EQ(compact_written_text(*read.json), c.compact);
  EXPECT_EQ(read.json->value_exact(), c.value_exact);
  EXPECT_EQ(read.python_refusal, c.python_refusal);
}

const std::string kLongest = std::string(4300, '9');

INSTANTIATE_TEST_SUITE_P(
    Cases, OneRead,
    ::testing::Values(
        OneReadCase{"compact_already", R"({"a":[1,-2,true,null],"city":"Oslo"})",
                    R"({"a":[1,-2,true,null],"city":"Oslo"})", true, ""},
        OneReadCase{"spaced_and_unsorted", R"({ "z": {"y": 1, "x": 2}, "a": "\u0001\u007f\"\\\/" })",
                    "{\"a\":\"\\u0001\x7f\\\"\\\\/\",\"z\":{\"x\":2,\"y\":1}}", true, ""},
        OneReadCase{"repeated_members", R"({"b": 1, "a": 2, "b": 3, "a": [4], "c": 5})", R"({"a":[4],"b":3,"c":5})",
                    true, ""},
        OneReadCase{"floats_and_infinities", "[1.50, 1E2, -0.0, 1e400]", "[1.50,1E2,-0.0,1e400]", true, ""},
        OneReadCase{"beyond_64_bits", R"({"n": 18446744073709551616})", R"({"n":18446744073709551616})", false, ""},
        OneReadCase{"longest_python_reads", "[" + kLongest + "]", "[" + kLongest + "]", false, ""},
        OneReadCase{"too_long_for_python", "[1, -" + kLongest + "9]", "[1,-" + kLongest + "9]", false,
                    "integer of 4301 digits, beyond Python's limit of 4300 digits"},
        OneReadCase{"long_float", "[" + kLongest + "9.5]", "[" + kLongest + "9.5]", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A value changed in place, or read without its text kept, has no kept text; one written from the tree keeps
// its own.
TEST(OneRead, KeptTextGoesWithAnEditAndComesWithTheTreesText) {
  auto read = read_written_json(R"({"n": 1.50})");
  ASSERT_TRUE(read);
  read->edit()["n"] = 2;
  EXPECT_EQ(read->kept_compact_text(), nullptr);
  EXPECT_EQ(compact_written_text(*read), R"({"n":2})");
  EXPECT_EQ(WrittenJson(JsonValue(1), "1").kept_compact_text(), nullptr);
  const WrittenJson tree_text = WrittenJson::compact(JsonValue(1.5), "1.50");
  ASSERT_NE(tree_text.kept_compact_text(), nullptr);
  EXPECT_EQ(*tree_text.kept_compact_text(), "1.50");
  EXPECT_FALSE(tree_text.value_exact());
}

// A member taken out of an object keeps its numbers as written; a value without text gives its value.
TEST(WrittenMember, KeepsTheMembersNumbers) {
  auto object = read_written_json(R"({"args": {"n": 123456789012345678901234567890}, "args": [1e400, 2]})");
  ASSERT_TRUE(object);
  auto args = written_member(*object, "args");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->json_text(), "[1e400,2]");
  EXPECT_FALSE(written_member(*object, "other"));
  EXPECT_FALSE(written_member(WrittenJson(JsonValue::array()), "args"));
  auto plain = written_member(WrittenJson(JsonValue{{"args", {{"b", 1}, {"a", 2}}}}), "args");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->json_text(), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace tryx
