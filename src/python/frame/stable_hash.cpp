// SipHash-1-3 with zero keys, over a text and a closing 0xFF byte.
#include "python/frame/stable_hash.hpp"

#include <bit>
#include <cstring>

namespace tryx::python {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

}  // namespace

std::int64_t stable_text_hash(std::string_view text) noexcept {
  SipState state;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size() + 1;  // the closing 0xFF byte counts
  std::size_t offset = 0;
  for (; offset + 8 <= text.size(); offset += 8) state.compress(little_endian_word(bytes + offset, 8));
  // The tail: what is left of the text, the 0xFF byte, and the length in the top byte. The 0xFF byte
  // may itself complete a full word.
  unsigned char tail[8] = {};
  std::size_t tail_length = text.size() - offset;
  std::memcpy(tail, bytes + offset, tail_length);
  tail[tail_length++] = 0xFF;
  if (tail_length == 8) {
    state.compress(little_endian_word(tail, 8));
    tail_length = 0;
  }
  std::uint64_t last = little_endian_word(tail, tail_length) | (static_cast<std::uint64_t>(length & 0xFF) << 56);
  state.compress(last);
  state.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) state.round();
  return static_cast<std::int64_t>(state.v0 ^ state.v1 ^ state.v2 ^ state.v3);
}

}  // namespace tryx::python
