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

}  // namespace
}  // namespace tryx
