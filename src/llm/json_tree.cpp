// The ordered JSON tree: built from nlohmann's event parser so that repeated members and number kinds survive.
#include "llm/json_tree.hpp"

#include <cmath>
#include <limits>

namespace tryx::llm {
namespace {

// Turns JSON text into a JsonNode tree and reads typed values back out of it. parse_json_tree
// drives TreeBuilder through nlohmann's SAX events, where a false from a handler stops the parse.
// Finished nodes go through add into the innermost open container, or into root when none is open.
// The read functions and require_fields throw DecodeFailure on a mismatch, and within builds the
// path to the failing place.
constexpr std::size_t kDepthLimit = 128;

// stack_ holds the containers still open, outermost first, and keys_ runs in step with it, one
// slot per container; an array's slot stays empty. Both must be pushed and popped together.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    // Negative is kept for values below zero: -0 arrives as a signed 0 and becomes Unsigned, so
    // read_u64 accepts it.
    if (v >= 0) {
      n.kind = JsonNode::Kind::Unsigned;
      n.unsigned_value = static_cast<std::uint64_t>(v);
    } else {
      n.kind = JsonNode::Kind::Negative;
      n.negative_value = v;
    }
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.float_value = v;
    return add(std::move(n));
  }
  bool string(json::string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(json::string_t& k) {
    // Waits here until the member's value is complete: add uses it at once for a scalar, after
    // close for a container.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<JsonNode> root;

 private:
  bool open(JsonNode::Kind kind) {
    // With 126 containers open one more is let in; with 127 open the next is refused, which ends
    // the parse.
    if (stack_.size() + 1 >= kDepthLimit) return false;
    JsonNode n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The container leaves both stacks before add runs, so add sees the parent and the parent's
    // waiting key: in {"a":[1]} the array lands under "a".
    JsonNode done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonNode node) {
    if (stack_.empty()) {
      root = std::move(node);
    } else if (stack_.back().kind == JsonNode::Kind::Array) {
      stack_.back().items.push_back(std::move(node));
    } else {
      // Appended without looking for an equal name, so {"a":1,"a":2} keeps both members in order.
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(node));
    }
    return true;
  }

  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

std::optional<JsonNode> parse_json_tree(std::string_view text, std::string* error) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !builder.root) {
    // The shared reader words the failure with its position; it reads one level deeper than this tree, which
    // is then the only way for it to succeed.
    if (error) {
      auto reread = parse_json(text);
      *error = reread ? std::string("recursion limit exceeded") : reread.error().display();
    }
    return std::nullopt;
  }
  return std::move(builder.root);
}

// Meant to be called from the inside out, each call putting one outer step in front: "name", then
// "[2]", then "messages" gives messages[2].name. No dot goes before an index.
void DecodeFailure::within(std::string_view step) {
  if (path.empty()) {
    path = step;
  } else {
    path = std::string(step) + (path.front() == '[' ? "" : ".") + path;
  }
}

JsonValue JsonNode::to_value() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Unsigned: return unsigned_value;
    case Kind::Negative: return negative_value;
    case Kind::Float: return float_value;
    case Kind::String: return text;
    case Kind::Array: {
      JsonValue out = JsonValue::array();
      for (const auto& item : items) out.push_back(item.to_value());
      return out;
    }
    case Kind::Object: break;
  }
  JsonValue out = JsonValue::object();
  // Assignment by key lets the last of repeated members win: {"a":1,"a":2} becomes {"a":2}.
  for (const auto& [k, v] : members) out[k] = v.to_value();
  return out;
}

std::string kind_text(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return std::string(found_name(FoundKind::null));
    case JsonNode::Kind::Bool: return found_shown(FoundKind::boolean, node.boolean ? "true" : "false");
    case JsonNode::Kind::Unsigned: return found_shown(FoundKind::integer, std::to_string(node.unsigned_value));
    case JsonNode::Kind::Negative: return found_shown(FoundKind::integer, std::to_string(node.negative_value));
    case JsonNode::Kind::Float: return std::string(found_name(FoundKind::floating));
    case JsonNode::Kind::String: return std::string(found_name(FoundKind::string));
    case JsonNode::Kind::Array: return std::string(found_name(FoundKind::sequence));
    case JsonNode::Kind::Object: break;
  }
  return std::string(found_name(FoundKind::map));
}

std::string read_string(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) throw DecodeFailure{invalid_type(kind_text(node), "a string")};
  return node.text;
}

// max is inclusive: with 255, 255 passes and 256 is out of range. -1 and 5.0 fail earlier as the
// wrong type, since only Unsigned is accepted.
std::uint64_t read_u64(const JsonNode& node, std::uint64_t max) {
  if (node.kind != JsonNode::Kind::Unsigned) throw DecodeFailure{invalid_type(kind_text(node), "an unsigned integer")};
  if (node.unsigned_value > max) throw DecodeFailure{"invalid value: integer out of range"};
  return node.unsigned_value;
}

// Integers are accepted too, at float precision: 16777217 gives 16777216.
float read_f32(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Unsigned: return static_cast<float>(node.unsigned_value);
    case JsonNode::Kind::Negative: return static_cast<float>(node.negative_value);
    case JsonNode::Kind::Float: return static_cast<float>(node.float_value);
    default: break;
  }
  throw DecodeFailure{invalid_type(kind_text(node), "f32")};
}

// Bit i of seen stands for keys[i], so each index must be below 64 and within keys. The order of
// required decides which gap is reported: seen 0b101 with {0, 1, 2} names keys[1].
void require_fields(std::uint64_t seen, const std::vector<const char*>& keys, std::initializer_list<int> required) {
  for (int i : required) {
    if (!(seen & (1ull << i))) throw DecodeFailure{missing_field(keys[static_cast<std::size_t>(i)])};
  }
}

}  // namespace tryx::llm
