// How deeply a TOML text nests its tables and arrays, measured on the text before the TOML reader sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tryx::config {

// Line and column (both from 1) of a place in a text.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Where the TOML text first nests deeper than `limit` levels (the document's own table is level 1; each
// component of a dotted key or of a table header, each array and inline table adds one; an array of
// tables adds one more), or nullopt when it never does. The reader recurses once per level, and a key
// path thousands of levels deep would exhaust the stack, so such files are refused unread. Strings and
// comments are skipped; the text need not be valid TOML (the reader reports what is wrong with it).
std::optional<TextPosition> toml_too_deep_at(std::string_view text, std::size_t limit);

}  // namespace tryx::config
