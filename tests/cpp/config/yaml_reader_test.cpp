// The YAML reader's limits and failures: aliases that expand a small text beyond all proportion, deep nesting, texts
// that do not parse, and NUL bytes.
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

// Aliases repeat the node they name as it stood when it ended, keys are taken by their text, and the nesting limit
// counts the levels an alias brings.
TEST(YamlReader, AliasesKeysAndNestingBuildTheValueTheTextHolds) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"base: &b {h: x, p: [1, 2]}\ncopy: *b\nlist: &l [a, {k: v}]\nagain: *l\n",
       R"({"again":["a",{"k":"v"}],"base":{"h":"x","p":[1,2]},"copy":{"h":"x","p":[1,2]},"list":["a",{"k":"v"}]})"},
      // Anchors inside a node are there to use once it ends, also through a copy of it.
      {"a: &a [&i {x: 1}, &s 0x10]\nb: *a\nc: [*i, *s]\n", R"({"a":[{"x":1},16],"b":[{"x":1},16],"c":[{"x":1},16]})"},
      // A node that holds an alias of itself never ends.
      {"a: &a [1, *a]\n", "error: recursion limit exceeded"},
      {"a: &m {k: [*m]}\n", "error: recursion limit exceeded"},
      // A key that is an alias is the named scalar's text as written ("null" for a null); a collection is no key.
      {"- &k name\n- &n 0x10\n- &z ~\n- {*k : 1, *n : 2, *z : 3}\n",
       R"(["name",16,null,{"0x10":2,"name":1,"null":3}])"},
      {"{&k 1: one, b: *k}", R"({"1":"one","b":1})"},
      {"- &m {a: 1}\n- {*m : v}\n", "error: mapping keys must be scalars"},
      {"{[a]: 1}", "error: mapping keys must be scalars"},
      // A key given twice keeps its later value; the earlier one can still be named.
      {"a: &x [1, {y: 2}]\na: 3\nb: *x\n", R"({"a":3,"b":[1,{"y":2}]})"},
      {"a: {b: 1}\na: {c: 2}\n", R"({"a":{"c":2}})"},
      // 128 levels through an alias are allowed, 129 are not.
      {"a: &d " + deep + "\nb: *d\n", R"({"a":)" + deep + R"(,"b":)" + deep + "}"},
      {"a: &d " + deep + "\nb: [*d]\n", "error: recursion limit exceeded"},
      {std::string(127, '[') + "a" + std::string(127, ']'), std::string(127, '[') + "\"a\"" + std::string(127, ']')},
      {std::string(128, '[') + "a" + std::string(128, ']'), "error: recursion limit exceeded"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_yaml_document(text);
    if (expected.starts_with("error: ")) {
      ASSERT_FALSE(value.ok()) << text;
      EXPECT_TRUE(value.error().starts_with(expected.substr(7))) << text << "\n" << value.error();
    } else {
      ASSERT_TRUE(value.ok()) << text << "\n" << value.error();
      EXPECT_EQ(*value, JsonValue::parse(expected)) << text;
    }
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

// A text that fails to parse is refused with the parser's words: the problem and where it stands, then what was being
// read and where that began. A token that starts no document where one could (a JSON object with a trailing comma)
// is such a failure, never the start of an endless run of empty documents.
TEST(YamlReader, ATextThatDoesNotParseIsRefusedWhereItFails) {
  const std::pair<std::string, std::string> cases[] = {
      {",", "did not find expected node content at line 1, column 1, while parsing a block node"},
      {" ,", "did not find expected node content at line 1, column 2, while parsing a block node"},
      {"\"x\",", "did not find expected <document start> at line 1, column 4"},
      {"[a]\n,", "did not find expected <document start> at line 2, column 1"},
      {"{a: 1},", "did not find expected <document start> at line 1, column 7"},
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2, column 1, while parsing a flow sequence at line 1, "
                     "column 4"},
      {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2, column 3"},
      {"a: b\nc\n", "could not find expected ':' at line 3, column 1, while scanning a simple key at line 2, column 1"},
      // A character YAML allows nowhere, counted in characters from the line's start.
      {"a: \u00e9\x01", "control characters are not allowed (#x1) at line 1, column 5"},
      {"a: *nowhere\n", "found undefined alias at line 1, column 4"},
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
