// TextPayload: the byte form of every bus payload (one UTF-8 text), which every peer on the bus writes and reads.
//
// Short form (text of 0..8 bytes): exactly 8 bytes, the text then 0xFF fill.
// Long form (text of 9..2^30-1 bytes): the text, a 4-byte little-endian length word
// ((n >> 6) << 8 | 0x80 | (n & 0x3F)) and a 4-byte little-endian signed offset -n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus_error.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

using Bytes = std::vector<std::uint8_t>;

// Texts of this many bytes or more have no TextPayload form.
inline constexpr std::size_t kMaxPayloadText = std::size_t{1} << 30;

// Why a text could not be encoded or a byte string decoded; `message` is the whole text.
struct PayloadError {
  std::string message;
};

// One pass, one copy of the text. Fails only for texts of kMaxPayloadText bytes or more.
Result<Bytes, PayloadError> encode_payload(std::string_view text);

// The same bytes written straight into a buffer that is handed to the layer as it is (the text's only copy on
// the way out). Fails as encode_payload does, or when the buffer cannot be had.
Result<zenoh::Buffer, PayloadError> encode_payload_buffer(std::string_view text);

// encode_payload_buffer for a put or a query of this process's own: in a process forked after the messaging layer
// started it fails first, with the Session error the send itself would give, and takes no buffer (their pool's lock
// may have been held by a thread of the parent's at the fork); an encoding failure is a Serialization error.
Result<zenoh::Buffer, BusError> encode_to_send(std::string_view text);

// Strict reader: accepts exactly the byte strings that encode_payload writes, so that a payload from a
// program that does not speak TextPayload is refused instead of being read as some shorter text.
// Never reads outside `bytes`.
Result<std::string, PayloadError> decode_payload(std::span<const std::uint8_t> bytes);
// The same reader over a payload held in a string, which becomes the text in place (no copy). Its first
// `known_ascii` bytes are taken as ASCII without being checked again.
Result<std::string, PayloadError> decode_payload(std::string&& payload, std::size_t known_ascii = 0);
// The same reader over a payload that arrived in pieces (in order): the text is copied once, from the pieces
// straight into the result, instead of the pieces being joined first.
Result<std::string, PayloadError> decode_payload(std::span<const std::span<const std::uint8_t>> pieces);

}  // namespace tryx::bus
