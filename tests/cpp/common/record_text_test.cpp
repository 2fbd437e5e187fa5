// The shared record-reading texts: found values named by kind and value, and the member tracker's texts for a
// record given twice, missing a member, or as an array of the wrong length.
#include "common/record_fields.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tryx {
namespace {

// Checks the wording used when a record cannot be read from JSON. The first test turns values into
// short descriptions and places one in a type error. The second drives one tracker through a
// sequence of calls in which marks accumulate, so the order of its checks matters.
TEST(RecordText, NamesFoundValuesByKindAndValue) {
  struct Case {
    JsonValue value;
    const char* named;
  };
  const Case cases[] = {
      {JsonValue(), "null"},
      {JsonValue(true), "boolean `true`"},
      {JsonValue(5u), "integer `5`"},
      {JsonValue(-5), "integer `-5`"},
      {JsonValue(2.0), "floating point `2.0`"},
      {JsonValue(0.1), "floating point `0.1`"},
      {JsonValue("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\""},
      {JsonValue::array(), "sequence"},
      {JsonValue::object(), "map"},
  };
  // The value's JSON dump is printed on failure, since several rows share the same kind.
  for (const Case& c : cases) EXPECT_EQ(found_value(c.value), c.named) << c.value.dump();
  EXPECT_EQ(invalid_type(found_value(JsonValue(7u)), "a string"), "invalid type: integer `7`, expected a string");
}

TEST(RecordFields, NamesTheFirstDuplicateMissingMemberAndWrongLength) {
  static constexpr std::array<const char*, 3> keys{"id", "name", "args"};
  RecordFields fields("ToolCall", keys);
  EXPECT_EQ(fields.index_of("name"), 1u);
  // An unknown name gives size(), here 3, one past the last valid index.
  EXPECT_EQ(fields.index_of("other"), fields.size());
  EXPECT_FALSE(fields.mark(1));
  // The first mark returned nothing; repeating it returns the error text.
  EXPECT_EQ(fields.mark(1), "duplicate field `name`");
  EXPECT_EQ(fields.first_missing(), "missing field `id`");
  // A list of indices limits the check to those members: "name" at 1 is marked, so the unmarked
  // "id" goes unreported.
  EXPECT_EQ(fields.first_missing({1}), std::nullopt);
  EXPECT_EQ(fields.first_missing({1, 2}), "missing field `args`");
  EXPECT_EQ(fields.invalid_array_length(2), "invalid length 2, expected struct ToolCall with 3 elements");
  EXPECT_EQ(fields.not_a_record("map"), "invalid type: map, expected struct ToolCall");

  static constexpr std::array<const char*, 1> one{"content"};
  EXPECT_EQ(RecordFields("User", one).invalid_array_length(0), "invalid length 0, expected struct User with 1 element");
}

}  // namespace
}  // namespace tryx
