// The texts every reader of typed records fails with (MCP records, agent RPC records, session documents, LLM
// responses), so that one wording serves them all: "missing field `x`", "duplicate field `x`",
// "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>", "invalid length N,
// expected <what>", and the names of values found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tryx {

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view expected);
// A value of the right kind out of the expected range: "invalid value: integer `-1`, expected u64".
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// What an array form of a record is expected to be: "struct Name with 3 elements" ("element" for one).
std::string struct_with_elements(std::string_view record, std::size_t count);
// What an array form longer than its record is expected to be.
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// The kinds a found value is named by, bare: "null", "boolean", "integer", "floating point", "string",
// "sequence", "map".
enum class FoundKind { null, boolean, integer, floating, string, sequence, map };
std::string_view found_name(FoundKind kind);
FoundKind found_kind(const JsonValue& value);
// A found value named with the value shown: "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (the text debug-quoted); the other kinds bare. `shown` is the value's text as it is to appear.
std::string found_shown(FoundKind kind, std::string_view shown);
// found_shown for a value: numbers as they read back (a whole float with ".0", otherwise its shortest text).
std::string found_value(const JsonValue& value);

// The debug form of a text: double quotes, backslash escapes and \u{..} for other control characters.
std::string debug_quoted(std::string_view text);

}  // namespace tryx
