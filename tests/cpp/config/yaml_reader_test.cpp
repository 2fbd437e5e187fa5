// The YAML reader's limits: aliases that expand a small text beyond all proportion, deep nesting, texts whose
// documents never run out, and NUL bytes.
#include "config/yaml_reader.hpp"

#include <string>
#include <utility>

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

// A token that cannot start a node where a document begins ends that document without being taken, so the next
// document starts at the same token: read document by document, such a text never runs out of them.
TEST(YamlReader, ATextWhoseDocumentsTakeNothingIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {",", "did not find expected node content at line 1, column 1"},
      {" ,", "did not find expected node content at line 1, column 2"},
      {"\"x\",", "did not find expected node content at line 1, column 4"},
      {"[a]\n,", "did not find expected node content at line 2, column 1"},
      {"{a: 1},", "did not find expected node content at line 1, column 7"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_yaml_document(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error(), expected);
  }
  // Two documents that each take their text are two documents, the second an empty one included.
  EXPECT_EQ(parse_yaml_document("a: 1\n---\n").error(), "the text holds more than one YAML document");
  EXPECT_EQ(parse_yaml_document("---\n---\n---\n").error(), "the text holds more than one YAML document");
  EXPECT_TRUE(parse_yaml_document("---\na: 1\n...\n").ok());
}

// YAML allows no NUL byte anywhere (a double-quoted scalar writes one as "\0"); a raw one is refused where it stands,
// never read as the start of an escape and never as the end of the text.
TEST(YamlReader, ANulByteIsRefusedWhereverItStands) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a: x\0ny", 7), "unexpected NUL byte at line 1, column 5"},
      {std::string("a: x\0ey", 7), "unexpected NUL byte at line 1, column 5"},
      {std::string("a: x\0\"y", 7), "unexpected NUL byte at line 1, column 5"},
      {std::string("a: \"x\0y\"", 8), "unexpected NUL byte at line 1, column 6"},
      {std::string("a: 1\n\0", 6), "unexpected NUL byte at line 2, column 1"},
      {std::string("# note\0\na: 1", 12), "unexpected NUL byte at line 1, column 7"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_yaml_document(text);
    ASSERT_FALSE(value.ok()) << expected;
    EXPECT_EQ(value.error(), expected);
  }
  auto escaped = parse_yaml_document("a: \"x\\0y\"");
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  EXPECT_EQ(escaped->at("a"), std::string("x\0y", 3));
}

}  // namespace
}  // namespace tryx::config
