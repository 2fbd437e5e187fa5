// Tool-call arguments and other JSON that is passed on as it was written: read into a WrittenJson, written
// compactly with its numbers as written, and taken apart by member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/written_json.hpp"

namespace tryx {

// The text as a WrittenJson: its value (an integer beyond 64 bits as a double, a number beyond a double's range
// as an infinity of its sign, as Python's json.loads reads it) with the text kept as it stands. Nullopt when
// the text is not one JSON value, with the reader's message ("<message> at line L column C") in `error`.
std::optional<WrittenJson> read_written_json(std::string_view text, std::string* error = nullptr);

// The compact JSON text of `text` (no spaces, object members in key order, a repeated member's later value) with
// its numbers as written, read as deep as parse_json(text, max_depth) reads. Nullopt when the text is not one JSON
// value, with parse_json's message in `error`. What a JSON text from a peer is handed to json.loads as.
std::optional<std::string> compact_json_text(std::string_view text, std::size_t max_depth, std::string* error = nullptr);

// The value's compact JSON text (no spaces, object members in key order), with its numbers as written when it
// has a text: what the tools, the plugins and the hooks are shown of arguments.
std::string compact_written_text(const WrittenJson& json);

// The member `key` of an object (the later one when it is there twice), with its compact text, numbers as
// written, when the object has a text; nullopt when `object` is not an object or has no such member.
std::optional<WrittenJson> written_member(const WrittenJson& object, std::string_view key);

}  // namespace tryx
