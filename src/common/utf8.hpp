// UTF-8 helpers: validation, lossy decoding, and decoding of byte pieces that may split a character.
#pragma once

#include <string>
#include <string_view>

namespace tryx {

// Appends `bytes` to `out`, replacing every sequence that is not valid UTF-8 with U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// True when `text` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view text) noexcept;
// The length of the run of ASCII bytes that `text` starts with.
std::size_t ascii_prefix(std::string_view text) noexcept;

// The length of the longest prefix of `text` made of whole valid UTF-8 characters: it stops before the first
// byte that is not UTF-8 and before a character cut by the end of `text`.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

// Joins the pieces of one byte stream into text: only complete characters are decoded, an incomplete
// sequence at the end of a piece waits for the next one.
class Utf8StreamDecoder {
 public:
  // The text of the complete spans received so far and not yet returned.
  std::string push(std::string_view piece);
  // The end of the stream: whatever is still pending becomes replacement characters.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace tryx
