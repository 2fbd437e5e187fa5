// Tool-call arguments and other JSON that is passed on as it was written: read once into a WrittenJson that
// keeps what later readers need, written compactly with its numbers as written, and taken apart by member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/written_json.hpp"

namespace tryx {

struct JsonNode;  // common/json_tree.hpp

// What one read of a JSON text gives.
struct WrittenRead {
  // Nullopt when the text is not one JSON value, with the reader's message ("<message> at line L column C") in
  // `error`.
  std::optional<WrittenJson> json;
  std::string error;
  // For JSON holding an integer with more digits than Python builds from text, why Python refuses it ("integer of
  // 5000 digits, beyond Python's limit of 4300 digits", common/python_int_limit.hpp): json.loads raises there, and
  // so would every conversion of the value to Python.
  std::string python_refusal;
};

// Reads the text once: its value (an integer beyond 64 bits as a double, a number beyond a double's range as an
// infinity of its sign, as Python's json.loads reads it), the text kept as it stands, its compact text with the
// numbers as written, whether the value holds every number as Python reads it, and whether Python reads it. The
// text is taken over, not copied.
WrittenRead read_written(std::string text);

// read_written's WrittenJson, nullopt with the reader's message in `error` when the text is not JSON.
std::optional<WrittenJson> read_written_json(std::string_view text, std::string* error = nullptr);

// The compact JSON text of `text` (no spaces, object members in key order, a repeated member's later value) with
// its numbers as written, read as deep as parse_json(text, max_depth) reads. Nullopt when the text is not one JSON
// value, with parse_json's message in `error`. What a JSON text from a peer is handed to json.loads as.
std::optional<std::string> compact_json_text(std::string_view text, std::size_t max_depth, std::string* error = nullptr);

// The value's compact JSON text (no spaces, object members in key order), with its numbers as written when it
// has a text: what the tools, the plugins and the hooks are shown of arguments. Kept by the read that made it,
// else worked out from the text.
std::string compact_written_text(const WrittenJson& json);

// A value read from the tree `node` (node.to_value(), or a record's member taken from it) with what read_written
// keeps: the node's compact text with its numbers as written, and whether the value holds every number as Python
// reads it.
WrittenJson written_from_tree(JsonValue value, const JsonNode& node);

// The member `key` of an object (the later one when it is there twice), with its compact text, numbers as
// written, when the object has a text; nullopt when `object` is not an object or has no such member.
std::optional<WrittenJson> written_member(const WrittenJson& object, std::string_view key);

}  // namespace tryx
