// A text hash that is the same in every process, for classes whose hash must not depend on the run.
#pragma once

#include <cstdint>
#include <string_view>

namespace tryx::python {

// SipHash-1-3 with both keys zero over the UTF-8 bytes of the text followed by one 0xFF byte, read
// as a signed 64-bit integer. A __hash__ slot still replaces -1 by -2 (hash_slot does).
std::int64_t stable_text_hash(std::string_view text) noexcept;

}  // namespace tryx::python
