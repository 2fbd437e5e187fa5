// UTF-8 helpers: characters split across pieces arrive whole, invalid bytes become U+FFFD.
#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tryx {
namespace {

TEST(Utf8StreamDecoder, JoinsCharactersSplitAcrossPieces) {
  Utf8StreamDecoder decoder;
  std::string text = "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!";  // é € 😀
  std::string out;
  for (char c : text) out += decoder.push(std::string(1, c));
  out += decoder.finish();
  EXPECT_EQ(out, text);

  Utf8StreamDecoder broken;
  EXPECT_EQ(broken.push("a\xff" "b\xC3"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(broken.finish(), "\xEF\xBF\xBD");
}

// Long ASCII runs are checked a word at a time: a bad or multi-byte sequence must be found wherever it
// falls against the word boundaries, including in the tail bytes after the last whole word.
TEST(Utf8Validation, FindsSequencesAtEveryOffsetOfLongAsciiRuns) {
  struct Case {
    const char* name;
    std::string sequence;
    bool valid;
  };
  const Case cases[] = {
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"stray continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"cut at the end", "\xE2\x82", false},
      {"0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 70; ++before) {
      const bool at_end = std::string_view(c.name) == "cut at the end";
      std::string text = std::string(before, 'a') + c.sequence + (at_end ? "" : std::string(37, 'b'));
      EXPECT_EQ(is_valid_utf8(text), c.valid) << c.name << " after " << before << " bytes";
      // The valid prefix ends right before a bad or cut sequence.
      EXPECT_EQ(valid_utf8_prefix(text), c.valid ? text.size() : before) << c.name << " after " << before << " bytes";
      std::string lossy;
      append_utf8_lossy(lossy, text);
      if (c.valid) {
        EXPECT_EQ(lossy, text) << c.name << " after " << before << " bytes";
      } else {
        EXPECT_NE(lossy.find("\xEF\xBF\xBD"), std::string::npos) << c.name << " after " << before << " bytes";
        EXPECT_EQ(lossy.substr(0, before), std::string(before, 'a')) << c.name;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1 << 20, 'x')));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace tryx
