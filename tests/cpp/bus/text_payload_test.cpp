// The TextPayload byte form: the exact bytes other peers expect, and a reader that refuses everything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus_error.hpp"
#include "bus/text_payload.hpp"

namespace tryx::bus {
namespace {

// Taking ints lets a list mix hex values and characters without narrowing errors; each value is
// cut to one byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Puts a payload together by hand, without encode_payload, so the expected bytes do not depend on
// the code under test.
Bytes text_then(std::string_view text, std::initializer_list<int> tail) {
  Bytes out(text.begin(), text.end());
  for (int v : tail) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The pair must hold in both directions: the text encodes to exactly these bytes, and these bytes
// decode to the text.
struct Vector {
  std::string text;
  Bytes wire;
};

class PayloadVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(PayloadVectors, EncodesToTheWireBytesAndBack) {
  const auto& [text, wire] = GetParam();
  auto encoded = encode_payload(text);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, wire);
  auto decoded = decode_payload(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, text);
  // The same payload held in a string becomes its text in place.
  auto in_place = decode_payload(std::string(wire.begin(), wire.end()));
  ASSERT_TRUE(in_place.ok()) << in_place.error().message;
  EXPECT_EQ(*in_place, text);
}

// Texts of up to eight bytes are filled up to eight with 0xFF, so "hello" gets three fill bytes
// and "12345678" none. From nine bytes on, the text is followed by an eight-byte trailer, which
// makes 17 bytes for "123456789". The last case has three characters but five bytes, hence three
// fill bytes.
INSTANTIATE_TEST_SUITE_P(
    Vectors, PayloadVectors,
    ::testing::Values(
        Vector{"", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        Vector{"hello", text_then("hello", {0xFF, 0xFF, 0xFF})},
        Vector{"12345678", text_then("12345678", {})},
        Vector{"123456789", text_then("123456789", {0x89, 0x00, 0x00, 0x00, 0xF7, 0xFF, 0xFF, 0xFF})},
        Vector{"hello world", text_then("hello world", {0x8B, 0x00, 0x00, 0x00, 0xF5, 0xFF, 0xFF, 0xFF})},
        Vector{std::string(64, 'x'), text_then(std::string(64, 'x'), {0x80, 0x01, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF})},
        Vector{std::string(100, 'y'), text_then(std::string(100, 'y'), {0xA4, 0x01, 0x00, 0x00, 0x9C, 0xFF, 0xFF, 0xFF})},
        // Three characters, nine bytes: measured in bytes, so the long form.
        Vector{"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
               text_then("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", {0x89, 0x00, 0x00, 0x00, 0xF7, 0xFF, 0xFF, 0xFF})},
        Vector{"\xC3\xA9t\xC3\xA9", text_then("\xC3\xA9t\xC3\xA9", {0xFF, 0xFF, 0xFF})}));

TEST(TextPayload, LongTextRoundTrips) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
  auto encoded = encode_payload(text);
  ASSERT_TRUE(encoded.ok());
  // The long form adds the same eight bytes whatever the length, here 100008 in total.
  EXPECT_EQ(encoded->size(), text.size() + 8);
  auto decoded = decode_payload(*encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, text);
}

struct Reject {
  const char* name;
  Bytes wire;
};

class PayloadRejects : public ::testing::TestWithParam<Reject> {};

// Both ways of reading, from a byte buffer and in place in a string, must refuse the bytes and
// give the same message.
TEST_P(PayloadRejects, IsADecodingFailure) {
  EXPECT_FALSE(decode_payload(GetParam().wire).ok()) << GetParam().name;
  auto in_place = decode_payload(std::string(GetParam().wire.begin(), GetParam().wire.end()));
  ASSERT_FALSE(in_place.ok()) << GetParam().name;
  EXPECT_EQ(in_place.error().message, decode_payload(GetParam().wire).error().message);
}

// Several cases are one step away from a valid payload. The last eight bytes of "xxhello" with its
// fill would be a good short form by themselves, and the cases built on "123456789" change bytes
// in its valid trailer. The last four have a sound layout but text that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rejects, PayloadRejects,
    ::testing::Values(
        Reject{"empty", {}},
        Reject{"seven bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        // A plain put of text by another program must not be read as its last eight bytes.
        Reject{"plain text of twelve bytes", text_then("hello world!", {})},
        Reject{"bytes before a short form", text_then("xxhello", {0xFF, 0xFF, 0xFF})},
        Reject{"text after fill", text_then("hi", {0xFF, 'x', 0xFF, 0xFF, 0xFF})},
        Reject{"offset before the first byte", text_then("123456789", {0x89, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF})},
        Reject{"length runs into the trailer", text_then("123456789", {0x8A, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF})},
        Reject{"positive offset", text_then("123456789", {0x89, 0, 0, 0, 0x09, 0, 0, 0})},
        Reject{"long form of a short text", bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
        Reject{"not UTF-8 short", bytes({'a', 0xC3, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        Reject{"not UTF-8 long", text_then("12345678\xC0", {0x89, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF})},
        Reject{"surrogate", text_then("\xED\xA0\x80", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        Reject{"truncated sequence", text_then("ab\xE2\x82", {0xFF, 0xFF, 0xFF, 0xFF})}));

// A payload arrives in fragments: reading it from pieces cut anywhere (inside the text, a character, the
// trailer) gives exactly what reading it whole gives, the same text or the same error.
std::vector<std::vector<std::span<const std::uint8_t>>> cuts_of(const Bytes& wire) {
  // The pieces are views into wire, which must outlive the returned cuts. For 17 bytes this gives
  // 18 cuts in two, 16 in three and one into single bytes, 35 in all.
  std::vector<std::vector<std::span<const std::uint8_t>>> cuts;
  const std::span<const std::uint8_t> all(wire);
  // Running up to and including the size also yields an empty first piece and an empty last one.
  for (std::size_t i = 0; i <= wire.size(); ++i) cuts.push_back({all.first(i), all.subspan(i)});
  // Adding 2 to i, rather than subtracting it from the unsigned size, keeps the loop from wrapping
  // around on wires shorter than two bytes.
  for (std::size_t i = 0; i + 2 <= wire.size(); ++i) cuts.push_back({all.first(i), all.subspan(i, 2), all.subspan(i + 2)});
  std::vector<std::span<const std::uint8_t>> bytewise;
  for (std::size_t i = 0; i < wire.size(); ++i) bytewise.push_back(all.subspan(i, 1));
  cuts.push_back(bytewise);
  return cuts;
}

// Six valid payloads and seven refused ones are read through every cut. Reading the whole is the
// reference, so the test asks for agreement and does not fix the messages themselves.
TEST(TextPayload, PiecesReadAsTheWhole) {
  std::vector<Bytes> wires;
  // The last text takes exactly eight bytes, so its short form has no fill and ends in a two-byte
  // character.
  for (const char* text : {"", "hello", "12345678", "123456789", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9x\xC3\xA9"})
    wires.push_back(*encode_payload(text));
  wires.push_back(text_then("hello world!", {}));
  wires.push_back(text_then("xxhello", {0xFF, 0xFF, 0xFF}));
  wires.push_back(text_then("hi", {0xFF, 'x', 0xFF, 0xFF, 0xFF}));
  wires.push_back(text_then("123456789", {0x8A, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF}));
  wires.push_back(text_then("12345678\xC0", {0x89, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF}));
  wires.push_back(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  wires.push_back(bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  for (const auto& wire : wires) {
    const auto whole = decode_payload(std::span<const std::uint8_t>(wire));
    for (const auto& pieces : cuts_of(wire)) {
      const auto read = decode_payload(std::span<const std::span<const std::uint8_t>>(pieces));
      // Must stop the test on a mismatch, since the lines below take the value or the error from
      // both results.
      ASSERT_EQ(read.ok(), whole.ok());
      if (whole.ok()) {
        EXPECT_EQ(*read, *whole);
      } else {
        EXPECT_EQ(read.error().message, whole.error().message);
      }
    }
  }
  // Many pieces of a long text, as a large payload arrives.
  std::string text;
  // Every seventh step adds a two-byte character, so the pattern repeats every 8 bytes and the
  // text has 228572 bytes, 228580 with the trailer.
  for (int i = 0; i < 200000; ++i) text += i % 7 == 0 ? "\xC3\xA9" : "z";
  const Bytes wire = *encode_payload(text);
  std::vector<std::span<const std::uint8_t>> pieces;
  // That makes three full pieces and a last one of 32017 bytes. As 65521 is one more than a
  // multiple of 8, the first cut falls between the two bytes of a character.
  for (std::size_t at = 0; at < wire.size(); at += 65521) pieces.push_back(std::span<const std::uint8_t>(wire).subspan(at, std::min<std::size_t>(65521, wire.size() - at)));
  auto read = decode_payload(std::span<const std::span<const std::uint8_t>>(pieces));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, text);
}

// Other tests compare these texts and prefixes literally, so a change of wording here breaks them
// as well.
TEST(BusError, DisplayTexts) {
  EXPECT_EQ(BusError::not_connected().display(), "Not connected");
  EXPECT_EQ(BusError::query("boom").display(), "Query error: boom");
  EXPECT_EQ(BusError::session("x").display(), "Session error: x");
  EXPECT_EQ(BusError::subscriber("x").display(), "Subscriber error: x");
  EXPECT_EQ(BusError::publisher("x").display(), "Publisher error: x");
  EXPECT_EQ(BusError::serialization("x").display(), "Serialization error: x");
  EXPECT_EQ(BusError::already_connected().display(), "Already connected");
  EXPECT_EQ(BusError::already_started().display(), "Already started");
  EXPECT_EQ(BusError::timeout().display(), "Operation timed out");
}

}  // namespace
}  // namespace tryx::bus
