// Reading and taking apart JSON that is passed on as written, through the ordered tree, which keeps every
// number's text.
#include "common/written_json_read.hpp"

#include "common/json_tree.hpp"
#include "common/python_int_limit.hpp"

namespace tryx {

// Parses JSON text into an ordered tree, from which both the plain value and a compact text with
// the numbers as written are made. The one full read stores these together, so later readers can
// take the kept compact text; they parse again only when none is kept or a single member is
// wanted. A Python refusal does not stop the read: `json` is still filled, so callers have to look
// at `python_refusal` separately.
WrittenRead read_written(std::string text) {
  WrittenRead read;
  auto tree = parse_json_tree(text, &read.error);
  if (!tree) return read;
  CompactWritten compact = write_compact_text(*tree, text.size());
  if (!compact.too_long_for_python.empty()) {
    read.python_refusal = integer_too_long_for_python_text(compact.too_long_for_python);
  }
  // Input that is already compact is not stored a second time.
  if (compact.text == text) compact.text.clear();
  read.json = WrittenJson::read(tree->to_value(), std::move(text), std::move(compact.text),
                                !compact.integer_beyond_64_bits);
  return read;
}

WrittenJson written_from_tree(JsonValue value, const JsonNode& node) {
  CompactWritten compact = write_compact_text(node);
  return WrittenJson::compact(std::move(value), std::move(compact.text), !compact.integer_beyond_64_bits);
}

std::optional<WrittenJson> read_written_json(std::string_view text, std::string* error) {
  WrittenRead read = read_written(std::string(text));
  // `error` is written only on failure and keeps its old content after a successful read.
  if (!read.json && error) *error = std::move(read.error);
  return std::move(read.json);
}

std::optional<std::string> compact_json_text(std::string_view text, std::size_t max_depth, std::string* error) {
  auto tree = parse_json_tree_within(text, max_depth, error);
  if (!tree) return std::nullopt;
  return tree->compact_text();
}

// Tries the cheapest source first: the kept text, then a new parse of the written text, then the
// value itself, whose numbers are printed from what the value holds.
std::string compact_written_text(const WrittenJson& json) {
  if (const std::string* kept = json.kept_compact_text()) return *kept;
  if (json.text()) {
    if (auto tree = parse_json_tree(*json.text())) return tree->compact_text();
  }
  return to_json_text(json.value());
}

std::optional<WrittenJson> written_member(const WrittenJson& object, std::string_view key) {
  if (!object.value().is_object()) return std::nullopt;
  auto member = object.value().find(key);
  if (member == object.value().end()) return std::nullopt;
  // Without a text, or when the tree lacks the member, the result is built from the value alone.
  if (object.text()) {
    auto tree = parse_json_tree(*object.text());
    const JsonNode* written = tree ? tree->member(key) : nullptr;
    if (written) return written_from_tree(*member, *written);
  }
  return WrittenJson(*member);
}

}  // namespace tryx
