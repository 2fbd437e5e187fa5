// Writer and strict reader of TextPayload.
#include "bus/text_payload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/utf8.hpp"

namespace tryx::bus {
namespace {

constexpr std::size_t kTrailer = 8;
constexpr std::size_t kShortMax = 8;
constexpr std::uint8_t kFill = 0xFF;

void put_u32_le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32_le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[i]} << (8 * i);
  return value;
}

std::optional<PayloadError> too_long(std::size_t n) {
  if (n < kMaxPayloadText) return std::nullopt;
  return PayloadError{"text of " + std::to_string(n) + " bytes is too long for a payload (limit " +
                      std::to_string(kMaxPayloadText - 1) + " bytes)"};
}

std::size_t payload_size(std::size_t n) { return n <= kShortMax ? kTrailer : n + kTrailer; }

// Writes the payload of `text` (not too long) into `out`, which holds payload_size(text.size()) bytes.
void write_payload(std::string_view text, std::uint8_t* out) {
  const std::size_t n = text.size();
  if (n != 0) std::memcpy(out, text.data(), n);
  if (n <= kShortMax) {
    std::memset(out + n, kFill, kTrailer - n);
    return;
  }
  const auto n32 = static_cast<std::uint32_t>(n);
  put_u32_le(out + n, ((n32 >> 6) << 8) | 0x80u | (n32 & 0x3Fu));
  put_u32_le(out + n + 4, static_cast<std::uint32_t>(-static_cast<std::int32_t>(n32)));
}

}  // namespace

Result<Bytes, PayloadError> encode_payload(std::string_view text) {
  if (auto error = too_long(text.size())) return fail(std::move(*error));
  Bytes out(payload_size(text.size()));
  write_payload(text, out.data());
  return out;
}

Result<zenoh::Buffer, PayloadError> encode_payload_buffer(std::string_view text) {
  if (auto error = too_long(text.size())) return fail(std::move(*error));
  auto buffer = zenoh::Buffer::allocate(payload_size(text.size()));
  if (!buffer) return fail(PayloadError{buffer.error().message});
  write_payload(text, buffer->bytes().data());
  return std::move(*buffer);
}

Result<zenoh::Buffer, BusError> encode_to_send(std::string_view text) {
  if (auto forked = zenoh::forked_child_error()) return fail(BusError::session(std::move(forked->message)));
  auto encoded = encode_payload_buffer(text);
  if (!encoded) return fail(BusError::serialization(std::move(encoded.error().message)));
  return std::move(*encoded);
}

namespace {

// The text length that a long-form trailer (the last 8 bytes of a payload of `size` bytes) describes, or the
// error of a trailer that does not describe the text before it.
Result<std::size_t, PayloadError> long_form_length(const std::uint8_t* trailer, std::size_t size) {
  const std::size_t r = size - kTrailer;
  const std::size_t n = (std::size_t{get_u32_le(trailer) >> 8} << 6) + (trailer[0] & 0x3Fu);
  const auto offset = static_cast<std::int32_t>(get_u32_le(trailer + 4));
  // The writer uses the long form only for texts of more than 8 bytes, placed right before the trailer.
  if (n <= kShortMax || n != r || offset != -static_cast<std::int64_t>(n)) {
    return fail(PayloadError{"payload trailer does not describe the text before it"});
  }
  return n;
}

bool is_long_form(const std::uint8_t* trailer) { return trailer[0] >= 0x80 && trailer[0] <= 0xBF; }

PayloadError too_short(std::size_t size) {
  return PayloadError{"payload of " + std::to_string(size) + " bytes is shorter than its 8-byte trailer"};
}

// The length of the text in a contiguous payload, checked to be valid UTF-8 (past its first `known_ascii`
// bytes, known to be ASCII): the strict reader's whole judgement, without the copy.
Result<std::size_t, PayloadError> text_length(std::span<const std::uint8_t> bytes, std::size_t known_ascii = 0) {
  const std::size_t size = bytes.size();
  if (size < kTrailer) return fail(too_short(size));
  const std::uint8_t* p = bytes.data();
  const std::size_t r = size - kTrailer;

  std::size_t n = 0;
  if (is_long_form(p + r)) {
    auto long_form = long_form_length(p + r, size);
    if (!long_form) return fail(std::move(long_form).error());
    n = *long_form;
  } else {
    // Short form: the whole payload is the 8-byte block, text then fill only.
    if (r != 0) {
      return fail(PayloadError{"payload of " + std::to_string(size) + " bytes has no long-form trailer"});
    }
    n = static_cast<std::size_t>(std::find(p, p + kTrailer, kFill) - p);
    if (!std::all_of(p + n, p + kTrailer, [](std::uint8_t b) { return b == kFill; })) {
      return fail(PayloadError{"payload fill bytes are not all 0xFF"});
    }
  }
  const std::size_t checked = std::min(known_ascii, n);
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p) + checked, n - checked))) {
    return fail(PayloadError{"payload text is not valid UTF-8"});
  }
  return n;
}

}  // namespace

Result<std::string, PayloadError> decode_payload(std::span<const std::uint8_t> bytes) {
  auto n = text_length(bytes);
  if (!n) return fail(std::move(n).error());
  return std::string(reinterpret_cast<const char*>(bytes.data()), *n);
}

Result<std::string, PayloadError> decode_payload(std::string&& payload, std::size_t known_ascii) {
  auto n = text_length(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), known_ascii);
  if (!n) return fail(std::move(n).error());
  payload.resize(*n);
  return std::move(payload);
}

Result<std::string, PayloadError> decode_payload(std::span<const std::span<const std::uint8_t>> pieces) {
  if (pieces.size() == 1) return decode_payload(pieces.front());
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  if (size < kTrailer) return fail(too_short(size));
  // The last 8 bytes, which may span pieces.
  std::uint8_t trailer[kTrailer];
  std::size_t missing = kTrailer;
  for (auto piece = pieces.rbegin(); missing > 0 && piece != pieces.rend(); ++piece) {
    const std::size_t take = std::min(missing, piece->size());
    std::memcpy(trailer + missing - take, piece->data() + piece->size() - take, take);
    missing -= take;
  }
  // A short-form payload is the trailer block alone; the contiguous reader judges it and every other form
  // but the long one.
  if (size == kTrailer) return decode_payload(std::span<const std::uint8_t>(trailer, kTrailer));
  if (!is_long_form(trailer)) {
    return fail(PayloadError{"payload of " + std::to_string(size) + " bytes has no long-form trailer"});
  }
  auto n = long_form_length(trailer, size);
  if (!n) return fail(std::move(n).error());
  // The text is copied once, straight from the pieces, and each piece is checked where it lands while it is
  // still in the cache; a character cut between pieces is checked with the next one.
  std::string text;
  text.reserve(*n);
  std::size_t checked = 0;
  for (const auto& piece : pieces) {
    const std::size_t take = std::min(piece.size(), *n - text.size());
    text.append(reinterpret_cast<const char*>(piece.data()), take);
    checked += valid_utf8_prefix(std::string_view(text).substr(checked));
    if (text.size() == *n) break;
  }
  if (checked != *n) return fail(PayloadError{"payload text is not valid UTF-8"});
  return text;
}

}  // namespace tryx::bus
