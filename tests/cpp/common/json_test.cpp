// JSON text in and out: sorted keys, error positions, and the nesting limit for outside text.
#include "common/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tryx {
namespace {

TEST(Json, ObjectKeysAreSortedWhenWritten) {
  auto value = parse_json(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_json_text(*value), R"({"a":[true,null],"b":1})");
}

TEST(Json, DeepNestingIsRefusedNotRecursed) {
  std::string deep(100000, '[');
  auto value = parse_json(deep);
  EXPECT_FALSE(value.ok());
}

TEST(Json, ErrorDisplayCarriesLineAndColumn) {
  auto value = parse_json("{\n  \"a\": tru }");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().line, 2u);
  EXPECT_NE(value.error().display().find(" at line 2 column "), std::string::npos);
}

}  // namespace
}  // namespace tryx
