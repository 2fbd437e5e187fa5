// UTF-8 validation and lossy decoding, one maximal invalid subpart replaced by one U+FFFD.
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tryx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 with `invalid_len` the bytes to replace;
// `incomplete` is set when the sequence is a valid prefix cut by the end of the input.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& invalid_len, bool& incomplete) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  incomplete = false;
  invalid_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      invalid_len = k;
      return 0;
    }
    std::uint8_t d = b(i + k);
    bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) {
      invalid_len = k;
      return 0;
    }
  }
  return need;
}

// Index of the first byte at or after `i` that is not ASCII (or the size): eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = s.data();
  const std::size_t n = s.size();
  while (i + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    if ((w & kHighBits) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<std::uint8_t>(data[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii_end = skip_ascii(bytes, i);
    if (ascii_end > i) {
      out.append(bytes.substr(i, ascii_end - i));
      i = ascii_end;
      if (i == bytes.size()) break;
    }
    std::size_t invalid = 0;
    bool incomplete = false;
    std::size_t n = sequence_length(bytes, i, invalid, incomplete);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += invalid;
    }
  }
}

std::size_t ascii_prefix(std::string_view text) noexcept { return skip_ascii(text, 0); }

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    i = skip_ascii(text, i);
    if (i == text.size()) break;
    std::size_t invalid = 0;
    bool incomplete = false;
    std::size_t n = sequence_length(text, i, invalid, incomplete);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool is_valid_utf8(std::string_view text) noexcept { return valid_utf8_prefix(text) == text.size(); }

std::string Utf8StreamDecoder::push(std::string_view piece) {
  pending_.append(piece);
  // Find where the last sequence starts; when it is a valid but cut prefix, keep it for the next piece.
  std::size_t keep_from = pending_.size();
  std::size_t start = pending_.size() > 3 ? pending_.size() - 3 : 0;
  for (std::size_t i = start; i < pending_.size(); ++i) {
    std::size_t invalid = 0;
    bool incomplete = false;
    if (sequence_length(pending_, i, invalid, incomplete) == 0 && incomplete) {
      keep_from = i;
      break;
    }
  }
  std::string out;
  out.reserve(keep_from);
  append_utf8_lossy(out, std::string_view(pending_).substr(0, keep_from));
  pending_.erase(0, keep_from);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  append_utf8_lossy(out, pending_);
  pending_.clear();
  return out;
}

}  // namespace tryx
