// Reading and taking apart JSON that is passed on as written, through the ordered tree, which keeps every
// number's text.
#include "common/written_json_read.hpp"

#include "common/json_tree.hpp"

namespace tryx {

std::optional<WrittenJson> read_written_json(std::string_view text, std::string* error) {
  auto tree = parse_json_tree(text, error);
  if (!tree) return std::nullopt;
  return WrittenJson(tree->to_value(), std::string(text));
}

std::optional<std::string> compact_json_text(std::string_view text, std::size_t max_depth, std::string* error) {
  auto tree = parse_json_tree_within(text, max_depth, error);
  if (!tree) return std::nullopt;
  return tree->compact_text();
}

std::string compact_written_text(const WrittenJson& json) {
  if (json.text()) {
    if (auto tree = parse_json_tree(*json.text())) return tree->compact_text();
  }
  return to_json_text(json.value());
}

std::optional<WrittenJson> written_member(const WrittenJson& object, std::string_view key) {
  if (!object.value().is_object()) return std::nullopt;
  auto member = object.value().find(key);
  if (member == object.value().end()) return std::nullopt;
  if (object.text()) {
    auto tree = parse_json_tree(*object.text());
    const JsonNode* written = tree ? tree->member(key) : nullptr;
    if (written) return WrittenJson(*member, written->compact_text());
  }
  return WrittenJson(*member);
}

}  // namespace tryx
