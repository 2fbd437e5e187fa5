// The YAML reader's limits: aliases that expand a small text beyond all proportion, and deep nesting.
#include "config/yaml_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tryx::config {
namespace {

// Nine levels of nine aliases each: about 340 bytes that stand for 9^9 (387 million) strings.
std::string alias_bomb() {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ", *" : "*") + previous;
    text += "]\n";
    previous = name;
  }
  return text;
}

TEST(YamlReader, AliasesThatExpandTooFarAreRefused) {
  auto value = parse_yaml_document(alias_bomb());
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "the document expands too far through its aliases");
  // A single alias of a large node is as bad as many of a small one.
  std::string wide = "big: &big \"" + std::string(64 * 1024, 'x') + "\"\nrefs: [";
  for (int i = 0; i < 40; ++i) wide += i ? ", *big" : "*big";
  EXPECT_FALSE(parse_yaml_document(wide + "]\n").ok());
}

TEST(YamlReader, OrdinaryAliasesAndLargeDocumentsWithoutAliasesLoad) {
  auto shared = parse_yaml_document("base: &base {host: h, port: 1}\na: *base\nb: [*base, *base]\n");
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(shared->at("b").at(1), JsonValue::parse(R"({"host":"h","port":1})"));

  // The forms that build the most nodes per byte of text stay within the allowance at any size.
  const std::size_t count = 200 * 1024;
  std::string flow = "[";
  std::string nulls;
  std::string empties = "[";
  for (std::size_t i = 0; i < count; ++i) {
    flow += i ? ",a" : "a";
    nulls += "-\n";
    empties += i ? ",[]" : "[]";
  }
  for (const std::string& text : {flow + "]", nulls, empties + "]"}) {
    auto value = parse_yaml_document(text);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value->size(), count);
  }
}

TEST(YamlReader, NestingPast128LevelsAndDocumentCountsAreErrors) {
  EXPECT_TRUE(parse_yaml_document(std::string(128, '[') + std::string(128, ']')).ok());
  auto deep = parse_yaml_document(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_EQ(parse_yaml_document("").error(), "the text holds no YAML document");
  EXPECT_EQ(parse_yaml_document("a: 1\n---\nb: 2\n").error(), "the text holds more than one YAML document");
  // Front matter of a skill file reads like any document.
  auto front = parse_yaml_document("name: tidy\ndescription: Keeps files tidy\ncategory: chores\n");
  ASSERT_TRUE(front.ok());
  EXPECT_EQ(front->at("name"), "tidy");
}

}  // namespace
}  // namespace tryx::config
