// YAML text to JsonValue, built straight from the parser's events in one pass over the text (libyaml); kept in its
// own translation unit so the parser's header stays here.
#include "config/yaml_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

namespace tryx::config {

namespace {

// Deepest nesting built; deeper documents are refused rather than built.
constexpr std::size_t kMaxDepth = 128;

bool one_of(std::string_view text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

// The texts a plain scalar reads as null, a key so written included.
bool is_null_text(std::string_view text) { return one_of(text, {"", "~", "null", "Null", "NULL"}); }

// A plain (unquoted) scalar resolved by the YAML 1.2 core schema: null, bool, integer, float, else string.
JsonValue plain_scalar(const std::string& text) {
  if (is_null_text(text)) return nullptr;
  if (one_of(text, {"true", "True", "TRUE"})) return true;
  if (one_of(text, {"false", "False", "FALSE"})) return false;
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                    ".NAN"})) {
    return nullptr;  // JSON has no infinity or NaN.
  }
  // Integers: an optional sign and decimal digits; 0x and 0o forms too.
  const std::size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  const std::string_view body = std::string_view(text).substr(sign);
  const auto all_of = [](std::string_view digits, std::string_view allowed) {
    return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
  };
  int base = 0;
  std::string_view digits;
  if (all_of(body, "0123456789")) {
    base = 10;
    digits = body;
  } else if (sign == 0 && body.starts_with("0x") && all_of(body.substr(2), "0123456789abcdefABCDEF")) {
    base = 16;
    digits = body.substr(2);
  } else if (sign == 0 && body.starts_with("0o") && all_of(body.substr(2), "01234567")) {
    base = 8;
    digits = body.substr(2);
  }
  if (base != 0) {
    const std::string copy(digits);
    errno = 0;
    const unsigned long long magnitude = std::strtoull(copy.c_str(), nullptr, base);
    if (errno == 0) {
      constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
      if (text[0] != '-') {
        if (magnitude <= kMax) return static_cast<std::int64_t>(magnitude);
        return magnitude;
      }
      if (magnitude <= kMax + 1) return static_cast<std::int64_t>(0 - magnitude);
    }
    // Integers beyond 64 bits are read as floats below.
  }
  // Floats: digits with a point and/or an exponent.
  if (all_of(body, "0123456789.eE+-") && body.find_first_of("0123456789") != std::string_view::npos &&
      body.find_first_of("0123456789") <= 1) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end == '\0' && errno != ERANGE && std::isfinite(value)) return value;
  }
  return text;
}

// "at line L, column C" for a place in the text, both counted from 1, the column in characters as the parser counts.
std::string where(std::size_t line, std::size_t column) { return fmt::format("at line {}, column {}", line, column); }

std::string where(const yaml_mark_t& mark) { return where(mark.line + 1, mark.column + 1); }

// Where the byte at `offset` stands, for the failures that come with a byte offset rather than a parser's mark.
std::string where_byte(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no line feed before it
  const std::string_view line = before.substr(line_start);
  // Every byte of UTF-8 but the continuation bytes starts a character.
  const auto characters = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  return where(1 + std::count(before.begin(), before.end(), '\n'), characters + 1);
}

// Reads the events of a text in place, one at a time; each event lasts until the next is read. Fails with the
// parser's own words: the problem and where it is, then what the parser was reading and where that began.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : text_(text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The text is UTF-8 whatever its first bytes look like.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader() {
    release();
    yaml_parser_delete(&parser_);
  }

  // The next event, or the failure's text; throws std::bad_alloc when the parser runs out of memory.
  Result<const yaml_event_t*, std::string> next() {
    release();
    if (yaml_parser_parse(&parser_, &event_) == 0) {
      if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
      return fail(failure());
    }
    holds_event_ = true;
    return &event_;
  }

 private:
  void release() {
    if (holds_event_) yaml_event_delete(&event_);
    holds_event_ = false;
  }

  std::string failure() const {
    const std::string problem = parser_.problem != nullptr ? parser_.problem : "the text does not parse";
    // The reader (bytes that are no UTF-8, a character YAML allows nowhere) gives a byte offset and no mark.
    if (parser_.error == YAML_READER_ERROR) {
      const std::string value = parser_.problem_value >= 0 ? fmt::format(" (#x{:X})", parser_.problem_value) : "";
      return fmt::format("{}{} {}", problem, value, where_byte(text_, parser_.problem_offset));
    }
    std::string message = fmt::format("{} {}", problem, where(parser_.problem_mark));
    if (parser_.context != nullptr) {
      message += fmt::format(", {}", parser_.context);
      const yaml_mark_t& context = parser_.context_mark;
      if (context.line != parser_.problem_mark.line || context.column != parser_.problem_mark.column) {
        message += " " + where(context);
      }
    }
    return message;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool holds_event_ = false;
};

// Each anchor written in the text is one, numbered from 1 in the order written; an alias names the latest anchor of
// its name written before it, even one inside a node that has not ended.
using AnchorId = std::size_t;
constexpr AnchorId kNoAnchor = 0;

// What an anchor names. A scalar keeps its text for use as a key. A sequence or mapping is not copied: it is reached
// through its elements, which a JsonValue keeps behind one pointer that moves with the value, so they stay where they
// are while the value moves into its parent; nothing drops a built value before the document ends (a key given
// twice puts its earlier value aside).
struct Anchored {
  enum class Kind { Open, Leaf, Sequence, Mapping };
  Kind kind = Kind::Open;
  // A null or a scalar: its value, and its text as a key ("null" for a null).
  JsonValue leaf;
  std::string text;
  const JsonValue::array_t* elements = nullptr;
  const JsonValue::object_t* members = nullptr;
  // What a copy costs and how many levels it adds, counted as when the node was built.
  std::size_t cost = 0;
  std::size_t height = 1;
};

// Builds the value of one document from its nodes: a stack of the sequences and mappings still open, each mapping
// with the key that awaits its value. Every node built is counted against a budget, an alias's copy at what its node
// cost, since a few hundred bytes of aliases of aliases can stand for gigabytes. The first failure stops the
// building; the caller still reads the document to its end, so that a syntax error later in the text, or a second
// document, is reported before it.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::size_t budget) : budget_(budget) {}

  Result<JsonValue, std::string> take() {
    if (failure_) return fail(std::move(*failure_));
    return std::move(root_);
  }

  // Numbers the anchor a node is written with, for the node's own call to take.
  AnchorId name_anchor(const char* name) {
    if (name == nullptr || failure_) return kNoAnchor;
    anchors_.emplace_back();
    const AnchorId id = anchors_.size();
    names_.insert_or_assign(std::string(name), id);
    return id;
  }

  // A plain scalar without a tag is resolved (a null text is a null, a key "null"); any other stays a string.
  void scalar(AnchorId anchor, bool resolved, std::string text) {
    if (failure_) return;
    if (resolved && is_null_text(text)) return null(anchor);
    const bool key = awaits_key();
    if (key && anchor == kNoAnchor) return take_key(std::move(text));
    JsonValue value = resolved ? plain_scalar(text) : JsonValue(text);
    if (anchor != kNoAnchor) remember_leaf(anchor, value, text, 1 + text.size());
    if (key) return take_key(std::move(text));
    add_leaf(std::move(value), 1 + text.size());
  }

  void alias(const char* name, const yaml_mark_t& mark) {
    if (failure_) return;
    const auto id = names_.find(name);
    if (id == names_.end()) return refuse(fmt::format("found undefined alias {}", where(mark)));
    const Anchored& named = anchors_[id->second - 1];
    // An alias inside the node it names stands for a value without end.
    if (named.kind == Anchored::Kind::Open) return refuse("recursion limit exceeded");
    if (awaits_key()) {
      if (named.kind != Anchored::Kind::Leaf) return refuse("mapping keys must be scalars");
      return take_key(named.text);
    }
    if (frames_.size() + named.height > kMaxDepth) return refuse("recursion limit exceeded");
    if (!spend(named.cost)) return;
    switch (named.kind) {
      case Anchored::Kind::Sequence: place(JsonValue(*named.elements), named.height); break;
      case Anchored::Kind::Mapping: place(JsonValue(*named.members), named.height); break;
      default: place(named.leaf, 1);
    }
  }

  void open_sequence(AnchorId anchor) { open(JsonValue::array(), anchor); }
  void open_mapping(AnchorId anchor) { open(JsonValue::object(), anchor); }
  void close_sequence() { close(Anchored::Kind::Sequence); }
  void close_mapping() { close(Anchored::Kind::Mapping); }

  // Keeps the first failure and lets go of everything built.
  void refuse(std::string message) {
    if (failure_) return;
    failure_ = std::move(message);
    frames_.clear();
    anchors_.clear();
    names_.clear();
    set_aside_.clear();
    root_ = nullptr;
  }

 private:
  struct Frame {
    JsonValue value;
    AnchorId anchor;
    // The budget left when the node opened, to tell what it cost.
    std::size_t budget_at_start;
    // Levels from this node down to its deepest leaf.
    std::size_t height = 1;
    std::optional<std::string> key;
  };

  bool awaits_key() const { return !frames_.empty() && frames_.back().value.is_object() && !frames_.back().key; }

  // A key left out, or written as null, is the key "null".
  void null(AnchorId anchor) {
    if (anchor != kNoAnchor) remember_leaf(anchor, nullptr, "null", 1);
    if (awaits_key()) return take_key("null");
    add_leaf(nullptr, 1);
  }

  // Keys are taken by their text; a key that is a sequence or a mapping has none.
  void take_key(std::string text) {
    if (spend(text.size())) frames_.back().key = std::move(text);
  }

  void remember_leaf(AnchorId anchor, const JsonValue& value, const std::string& text, std::size_t cost) {
    Anchored& named = anchors_[anchor - 1];
    named.kind = Anchored::Kind::Leaf;
    named.leaf = value;
    named.text = text;
    named.cost = cost;
  }

  void add_leaf(JsonValue value, std::size_t cost) {
    if (frames_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    if (spend(cost)) place(std::move(value), 1);
  }

  void open(JsonValue container, AnchorId anchor) {
    if (failure_) return;
    if (awaits_key()) return refuse("mapping keys must be scalars");
    if (frames_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    const std::size_t budget_at_start = budget_;
    if (!spend(1)) return;
    frames_.push_back(Frame{std::move(container), anchor, budget_at_start, 1, std::nullopt});
  }

  void close(Anchored::Kind kind) {
    if (failure_) return;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    JsonValue& placed = place(std::move(frame.value), frame.height);
    if (frame.anchor == kNoAnchor) return;
    Anchored& named = anchors_[frame.anchor - 1];
    named.kind = kind;
    named.cost = frame.budget_at_start - budget_;
    named.height = frame.height;
    if (kind == Anchored::Kind::Sequence) {
      named.elements = placed.get_ptr<const JsonValue::array_t*>();
    } else {
      named.members = placed.get_ptr<const JsonValue::object_t*>();
    }
  }

  // Puts a finished node into the sequence or mapping that holds it (a later key given twice wins), or makes it
  // the document's value; gives where it now stands.
  JsonValue& place(JsonValue value, std::size_t height) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Frame& parent = frames_.back();
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
      return parent.value.back();
    }
    auto& members = *parent.value.get_ptr<JsonValue::object_t*>();
    auto [slot, inserted] = members.try_emplace(std::move(*parent.key));
    parent.key.reset();
    if (!inserted) set_aside_.push_back(std::move(slot->second));
    slot->second = std::move(value);
    return slot->second;
  }

  bool spend(std::size_t amount) {
    if (amount <= budget_) {
      budget_ -= amount;
      return true;
    }
    refuse("the document expands too far through its aliases");
    return false;
  }

  std::size_t budget_;
  std::vector<Frame> frames_;
  // By anchor number less one.
  std::vector<Anchored> anchors_;
  std::unordered_map<std::string, AnchorId> names_;
  std::vector<JsonValue> set_aside_;
  JsonValue root_;
  std::optional<std::string> failure_;
};

// Hands the events of one document, its start taken already, to the builder up to the document's end; gives whether
// it got there. Nesting is counted here too: past the limit the builder has failed, and reading on would only let
// the parser's own stacks grow with the text (and its search for keys slow down with their depth), so reading stops.
Result<bool, std::string> read_document(EventReader& reader, DocumentBuilder& builder) {
  std::size_t depth = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next).error());
    const yaml_event_t& event = **next;
    switch (event.type) {
      case YAML_DOCUMENT_END_EVENT: return true;
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        const bool resolved = scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar.tag == nullptr;
        builder.scalar(builder.name_anchor(reinterpret_cast<const char*>(scalar.anchor)), resolved,
                       std::string(reinterpret_cast<const char*>(scalar.value), scalar.length));
        break;
      }
      case YAML_ALIAS_EVENT:
        builder.alias(reinterpret_cast<const char*>(event.data.alias.anchor), event.start_mark);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (depth == kMaxDepth) {
          builder.refuse("recursion limit exceeded");
          return false;
        }
        ++depth;
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        const auto* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        const AnchorId id = builder.name_anchor(reinterpret_cast<const char*>(anchor));
        sequence ? builder.open_sequence(id) : builder.open_mapping(id);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
        --depth;
        builder.close_sequence();
        break;
      case YAML_MAPPING_END_EVENT:
        --depth;
        builder.close_mapping();
        break;
      default: break;  // A document holds no other events.
    }
  }
}

}  // namespace

Result<JsonValue, std::string> parse_yaml_document(std::string_view text) {
  // YAML allows no NUL byte (an escaped one in a double-quoted scalar is "\0"); refused here in words of its own.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("unexpected NUL byte " + where_byte(text, nul));
  }
  EventReader reader(text);
  // The stream's start, then a document's start or the stream's end.
  for (int event = 0; event < 2; ++event) {
    auto next = reader.next();
    if (!next) return fail(std::move(next).error());
    if ((*next)->type == YAML_STREAM_END_EVENT) return fail(std::string("the text holds no YAML document"));
  }
  DocumentBuilder builder(kYamlExpansionAllowance + kYamlExpansionPerByte * text.size());
  auto read = read_document(reader, builder);
  if (!read) return fail(std::move(read).error());
  if (*read) {
    auto after = reader.next();
    if (!after) return fail(std::move(after).error());
    if ((*after)->type != YAML_STREAM_END_EVENT) return fail(std::string("the text holds more than one YAML document"));
  }
  return builder.take();
}

}  // namespace tryx::config
