// JSON text in and out: sorted keys, error texts with positions, and the nesting limit for outside text.
#include "common/json.hpp"
#include "common/json_tree.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tryx {
namespace {

// Feeds JSON text to the parser and compares the values, the rewritten text or the exact error
// wording. Parsing returns a result that holds either a value or an error, so the tests check
// which one it is before they look inside. The error rows share one parameterized test that
// compares the message together with its line and column. The remaining tests cover the ordered
// tree's handling of NUL bytes, errors without a position, secrets in error texts and the nesting
// depth.
TEST(Json, ObjectKeysAreSortedWhenWritten) {
  auto value = parse_json(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_json_text(*value), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(to_pretty_json_text(*value), "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}");
}

TEST(Json, IntegersKeepOneRepresentation) {
  // The last two numbers are the largest unsigned and the smallest signed 64-bit integers; going
  // through a double would lose the exact value of the first.
  auto value = parse_json("[0, 18446744073709551615, -9223372036854775808]");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_EQ((*value)[1].get<std::uint64_t>(), 18446744073709551615u);
  // Both checks are needed, because an unsigned number counts as an integer too.
  EXPECT_TRUE((*value)[2].is_number_integer() && !(*value)[2].is_number_unsigned());
  // Equality goes by value, so 5 built as unsigned equals 5 built as signed.
  EXPECT_EQ(JsonValue(std::uint64_t{5}), JsonValue(std::int64_t{5}));
}

struct ErrorCase {
  // A std::string keeps its own length, so a row can carry NUL bytes; those rows pass the length
  // explicitly because a bare literal would stop at the first NUL.
  std::string text;
  std::string display;
};

class JsonErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(JsonErrors, DisplayIsMessageLineAndColumn) {
  auto value = parse_json(GetParam().text);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().display(), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonErrors,
    testing::Values(
        ErrorCase{"{\n  \"a\": tru }", "syntax error while parsing value - invalid literal at line 2 column 11"},
        ErrorCase{"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        ErrorCase{"{\"key\": \"sk-secret", "syntax error while parsing value - invalid string: missing closing quote at line 1 column 18"},
        ErrorCase{std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        ErrorCase{"[x" + std::string(300, '['), "syntax error while parsing value - invalid literal at line 1 column 2"},
        // Numbers beyond the range of a double are reading errors like any other, with their position.
        ErrorCase{"1e400", "number overflow at line 1 column 5"},
        ErrorCase{"{\"a\": [1,\n -1e400]}", "number overflow at line 2 column 7"},
        ErrorCase{std::string(400, '9'), "number overflow at line 1 column 400"},
        // JSON allows a NUL byte nowhere: never the end of the text, never part of a string.
        ErrorCase{std::string("{}\0{\"more\": 1}", 15), "unexpected NUL byte at line 1 column 3"},
        ErrorCase{std::string("{}\n\0", 4), "unexpected NUL byte at line 2 column 1"},
        ErrorCase{std::string("{\"a\": \0 1}", 10), "unexpected NUL byte at line 1 column 7"},
        ErrorCase{std::string("[\"a\0b\"]", 7), "unexpected NUL byte at line 1 column 4"},
        ErrorCase{std::string("{\"a\": x, \0}", 11), "syntax error while parsing value - invalid literal at line 1 column 7"}));

// The ordered tree refuses the same NUL bytes, worded by the shared reader.
TEST(Json, TheOrderedTreeRefusesANulByte) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("{}\0x", 4), "unexpected NUL byte at line 1 column 3"},
      {std::string("[\"a\0\"]", 6), "unexpected NUL byte at line 1 column 4"},
      {std::string("\0", 1), "unexpected NUL byte at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    std::string error;
    EXPECT_FALSE(parse_json_tree(text, &error).has_value()) << expected;
    EXPECT_EQ(error, expected);
  }
  EXPECT_TRUE(parse_json_tree("{\"a\": \"\\u0000\"}").has_value());
}

TEST(Json, ErrorWithoutPositionIsTheMessageAlone) {
  EXPECT_EQ((JsonError{"cannot write", 0, 0}.display()), "cannot write");
}

TEST(Json, ErrorTextsDoNotEchoTheInput) {
  auto value = parse_json(R"({"api_key": sk-secret-value})");
  ASSERT_FALSE(value.ok());
  // The unquoted value is the very token that fails to parse, so a message quoting that token
  // would reveal it.
  EXPECT_EQ(value.error().display().find("secret"), std::string::npos) << value.error().display();
}

TEST(Json, NestingLimitIs128Levels) {
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).ok());
  // These brackets are balanced, so nothing but the depth limit can refuse them.
  EXPECT_FALSE(parse_json(std::string(129, '[') + std::string(129, ']')).ok());
  EXPECT_FALSE(parse_json(std::string(1000000, '{')).ok());
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_json("[\"\\\"" + std::string(500, '[') + "\"]").ok());
}

}  // namespace
}  // namespace tryx
