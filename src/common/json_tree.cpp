// The ordered JSON tree: built from nlohmann's event parser so that repeated members and number kinds survive.
#include "common/json_tree.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/python_int_limit.hpp"

namespace tryx {
namespace {

// A number the library refuses because it lies beyond a double's range: its place among the text's numbers
// (counted from 0 in reading order) and its text.
struct HugeNumber {
  std::size_t ordinal = 0;
  std::string text;
};

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, the whole text.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Whether a number's text reads as an infinity; the decimal point is the C library's, as the library's own
// reader makes it.
bool beyond_double(std::string_view token) {
  // Without an exponent, a number needs 309 digits to pass a double's largest value (about 1.8e308): the numbers
  // of most texts are looked at no further.
  if (token.find_first_of("eE") == std::string_view::npos && token.size() < 309) return false;
  if (!is_json_number(token)) return false;
  std::string number(token);
  const char point = *std::localeconv()->decimal_point;
  std::replace(number.begin(), number.end(), '.', point);
  return std::isinf(std::strtod(number.c_str(), nullptr));
}

// The numbers of `text` beyond a double's range, and the text with each of them written as 0 so that the
// library reads it. In invalid text the count may be off, which only matters if the text then reads, and it
// does not.
std::vector<HugeNumber> tame_huge_numbers(std::string_view text, std::string& tamed) {
  std::vector<HugeNumber> huge;
  std::size_t ordinal = 0;
  std::size_t copied = 0;  // how much of `text` is already in `tamed`
  for_each_json_number(text, [&](std::size_t at, std::string_view token) {
    if (beyond_double(token)) {
      tamed.append(text.substr(copied, at - copied));
      tamed += '0';
      copied = at + token.size();
      huge.push_back({ordinal, std::string(token)});
    }
    ++ordinal;
    return true;
  });
  if (!huge.empty()) tamed.append(text.substr(copied));
  return huge;
}

class TreeBuilder {
 public:
  using json = nlohmann::json;
  // The library's id of its "number overflow" failure.
  static constexpr int kNumberOverflow = 406;

  TreeBuilder(std::vector<HugeNumber> huge, std::size_t max_depth) : huge_(std::move(huge)), max_depth_(max_depth) {}

  bool null() { return add(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    if (is_huge()) return add_huge();
    JsonNode n;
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
    if (is_huge()) return add_huge();
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& written) {
    if (is_huge()) return add_huge();
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.float_value = v;
    // The library reads the number with the C library's decimal point in place of '.'.
    n.text = written;
    const char point = *std::localeconv()->decimal_point;
    if (point != '.') std::replace(n.text.begin(), n.text.end(), point, '.');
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
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
    overflowed = failure.id == kNumberOverflow;
    return false;
  }

  std::optional<JsonNode> root;
  // The library stopped at a number beyond a double's range.
  bool overflowed = false;

 private:
  bool open(JsonNode::Kind kind) {
    if (open_.size() >= max_depth_) return false;
    open_.emplace_back().node.kind = kind;
    return true;
  }
  bool close() {
    JsonNode done = std::move(open_.back().node);
    open_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonNode node) {
    if (open_.empty()) {
      root = std::move(node);
    } else if (open_.back().node.kind == JsonNode::Kind::Array) {
      open_.back().node.items.push_back(std::move(node));
    } else {
      open_.back().node.members.emplace_back(std::move(open_.back().key), std::move(node));
    }
    return true;
  }

  // Counts the number being read; true when it is the next one beyond a double's range (read as 0).
  bool is_huge() {
    const bool huge = next_huge_ < huge_.size() && huge_[next_huge_].ordinal == numbers_;
    ++numbers_;
    return huge;
  }
  bool add_huge() {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.text = std::move(huge_[next_huge_++].text);
    const bool negative = n.text.front() == '-';
    n.float_value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return add(std::move(n));
  }

  // The arrays and objects being read, outermost first, each with the key of the member it reads next.
  struct Open {
    JsonNode node;
    std::string key;
  };
  std::vector<Open> open_;
  std::vector<HugeNumber> huge_;
  std::size_t max_depth_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_ = 0;
};

// An integer that nlohmann gives as a float, having no 64-bit type for it: a number without fraction and exponent.
bool is_integer_text(const std::string& number) { return number.find_first_of(".eE") == std::string::npos; }

void write_compact(const JsonNode& node, CompactWritten& out) {
  switch (node.kind) {
    case JsonNode::Kind::Null: out.text += "null"; return;
    case JsonNode::Kind::Bool: out.text += node.boolean ? "true" : "false"; return;
    case JsonNode::Kind::Unsigned: out.text += std::to_string(node.unsigned_value); return;
    case JsonNode::Kind::Negative: out.text += std::to_string(node.negative_value); return;
    case JsonNode::Kind::Float:
      if (is_integer_text(node.text)) {
        out.integer_beyond_64_bits = true;
        if (out.too_long_for_python.empty() && integer_too_long_for_python(node.text)) {
          out.too_long_for_python = node.text;
        }
      }
      out.text += node.text;
      return;
    case JsonNode::Kind::String: append_json_string(out.text, node.text); return;
    case JsonNode::Kind::Array: {
      out.text += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.text += ',';
        write_compact(node.items[i], out);
      }
      out.text += ']';
      return;
    }
    case JsonNode::Kind::Object: break;
  }
  // Members as a JsonValue object holds them: in key order, a repeated key with its later value. Members
  // written in key order already, as a model or a compact writer often sends them, need no sorting.
  const auto& members = node.members;
  auto write_member = [&out](bool first, const std::pair<std::string, JsonNode>& member) {
    if (!first) out.text += ',';
    append_json_string(out.text, member.first);
    out.text += ':';
    write_compact(member.second, out);
  };
  out.text += '{';
  const bool in_order = std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
                          return std::string_view(a.first) >= std::string_view(b.first);
                        }) == members.end();
  if (in_order) {
    for (std::size_t i = 0; i < members.size(); ++i) write_member(i == 0, members[i]);
  } else {
    // Positions sorted by key, a repeated key's positions in reading order; the last of each run is written.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
      const int by_key = std::string_view(members[a].first).compare(members[b].first);
      return by_key != 0 ? by_key < 0 : a < b;
    });
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && members[order[i]].first == members[order[i + 1]].first) continue;
      write_member(first, members[order[i]]);
      first = false;
    }
  }
  out.text += '}';
}

// The tree of `text`, its numbers beyond a double's range (`huge`) read in their places as 0; nullopt when it does
// not read, with whether a number overflowed.
std::optional<JsonNode> build_tree(std::string_view text, std::vector<HugeNumber> huge, std::size_t max_depth,
                                   bool& overflowed) {
  TreeBuilder builder(std::move(huge), max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception&) {
    ok = false;
  }
  overflowed = builder.overflowed;
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

}  // namespace

std::optional<JsonNode> parse_json_tree(std::string_view text, std::string* error, std::size_t max_depth) {
  std::optional<JsonNode> root;
  // The library takes a NUL byte for the end of the text; JSON allows none anywhere.
  if (text.find('\0') == std::string_view::npos) {
    bool overflowed = false;
    root = build_tree(text, {}, max_depth, overflowed);
    // The library refuses a number beyond a double's range. Only then are such numbers looked for in the text: each
    // is read in its place as 0 and made an infinity.
    if (!root && overflowed) {
      std::string tamed;
      std::vector<HugeNumber> huge = tame_huge_numbers(text, tamed);
      if (!huge.empty()) root = build_tree(tamed, std::move(huge), max_depth, overflowed);
    }
  }
  if (!root) {
    // The shared reader words the failure with its position; told to read one level deeper than this tree, it
    // succeeds only where the nesting was the fault.
    if (error) {
      auto reread = parse_json(text, max_depth + 1);
      *error = reread ? std::string("recursion limit exceeded") : reread.error().display();
    }
    return std::nullopt;
  }
  return root;
}

std::optional<JsonNode> parse_json_tree_within(std::string_view text, std::size_t max_depth, std::string* error) {
  auto tree = parse_json_tree(text, nullptr, max_depth);
  if (!tree && error) {
    auto reread = parse_json(text, max_depth);
    *error = reread ? std::string("recursion limit exceeded") : reread.error().display();
  }
  return tree;
}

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
  for (const auto& [k, v] : members) out[k] = v.to_value();
  return out;
}

const JsonNode* JsonNode::member(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string JsonNode::compact_text() const { return write_compact_text(*this).text; }

CompactWritten write_compact_text(const JsonNode& node, std::size_t expected_size) {
  CompactWritten out;
  out.text.reserve(expected_size);
  write_compact(node, out);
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

std::uint64_t read_u64(const JsonNode& node, std::uint64_t max) {
  if (node.kind != JsonNode::Kind::Unsigned) throw DecodeFailure{invalid_type(kind_text(node), "an unsigned integer")};
  if (node.unsigned_value > max) throw DecodeFailure{"invalid value: integer out of range"};
  return node.unsigned_value;
}

float read_f32(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Unsigned: return static_cast<float>(node.unsigned_value);
    case JsonNode::Kind::Negative: return static_cast<float>(node.negative_value);
    case JsonNode::Kind::Float: return static_cast<float>(node.float_value);
    default: break;
  }
  throw DecodeFailure{invalid_type(kind_text(node), "f32")};
}

void require_fields(std::uint64_t seen, const std::vector<const char*>& keys, std::initializer_list<int> required) {
  for (int i : required) {
    if (!(seen & (1ull << i))) throw DecodeFailure{missing_field(keys[static_cast<std::size_t>(i)])};
  }
}

}  // namespace tryx
