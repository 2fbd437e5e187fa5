// YAML text to JsonValue, built straight from the parser's events in one pass over the text (yaml-cpp); kept in its
// own translation unit so the heavy header stays here.
#include "config/yaml_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace tryx::config {

namespace {

// Deepest nesting built; deeper documents are refused rather than built.
constexpr std::size_t kMaxDepth = 128;

bool one_of(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

// A plain (unquoted) scalar resolved by the YAML 1.2 core schema: null, bool, integer, float, else string.
JsonValue plain_scalar(const std::string& text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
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

// Builds the value of one document from its events: a stack of the sequences and mappings still open, each
// mapping with the key that awaits its value. Every node built is counted against a budget, an alias's copy at
// what its node cost, since a few hundred bytes of aliases of aliases can stand for gigabytes. The first
// failure stops the building; the parser still reads the document to its end, so that a syntax error later in
// the text, or a second document, is reported before it.
// Besides the value, the library itself holds the tokens of a flow collection that starts where a key could
// ("items: [...]") until the collection closes, to tell whether it is a key: about a hundred bytes a token.
class DocumentBuilder : public YAML::EventHandler {
 public:
  explicit DocumentBuilder(std::size_t budget) : budget_(budget) {}

  YAML::Mark start;

  Result<JsonValue, std::string> take() {
    if (failure_) return fail(std::move(*failure_));
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (failure_) return;
    // A key left out, or written as null, is the key "null".
    if (anchor != YAML::NullAnchor) remember_leaf(anchor, nullptr, "null", 1);
    if (awaits_key()) return take_key("null");
    add_leaf(nullptr, 1);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    if (failure_) return;
    const bool key = awaits_key();
    if (key && anchor == YAML::NullAnchor) return take_key(text);
    // Quoted scalars carry the tag "!" and stay strings, as do explicitly tagged ones; plain ones ("?") are resolved.
    JsonValue value = tag == "?" ? plain_scalar(text) : JsonValue(text);
    if (anchor != YAML::NullAnchor) remember_leaf(anchor, value, text, 1 + text.size());
    if (key) return take_key(text);
    add_leaf(std::move(value), 1 + text.size());
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (failure_) return;
    const auto found = anchors_.find(anchor);
    // An alias inside the node it names stands for a value without end.
    if (found == anchors_.end() || found->second.kind == Anchored::Kind::Open) {
      return refuse("recursion limit exceeded");
    }
    const Anchored& named = found->second;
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

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(JsonValue::array(), anchor);
  }
  void OnSequenceEnd() override { close(Anchored::Kind::Sequence); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(JsonValue::object(), anchor);
  }
  void OnMapEnd() override { close(Anchored::Kind::Mapping); }

 private:
  struct Frame {
    JsonValue value;
    YAML::anchor_t anchor;
    // The budget left when the node opened, to tell what it cost.
    std::size_t budget_at_start;
    // Levels from this node down to its deepest leaf.
    std::size_t height = 1;
    std::optional<std::string> key;
  };

  bool awaits_key() const { return !frames_.empty() && frames_.back().value.is_object() && !frames_.back().key; }

  // Keys are taken by their text; a key that is a sequence or a mapping has none.
  void take_key(const std::string& text) {
    if (spend(text.size())) frames_.back().key = text;
  }

  void remember_leaf(YAML::anchor_t anchor, const JsonValue& value, const std::string& text, std::size_t cost) {
    Anchored& named = anchors_[anchor];
    named.kind = Anchored::Kind::Leaf;
    named.leaf = value;
    named.text = text;
    named.cost = cost;
  }

  void add_leaf(JsonValue value, std::size_t cost) {
    if (frames_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    if (spend(cost)) place(std::move(value), 1);
  }

  void open(JsonValue container, YAML::anchor_t anchor) {
    if (failure_) return;
    if (awaits_key()) return refuse("mapping keys must be scalars");
    if (frames_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    const std::size_t budget_at_start = budget_;
    if (!spend(1)) return;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{};
    frames_.push_back(Frame{std::move(container), anchor, budget_at_start, 1, std::nullopt});
  }

  void close(Anchored::Kind kind) {
    if (failure_) return;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    JsonValue& placed = place(std::move(frame.value), frame.height);
    if (frame.anchor == YAML::NullAnchor) return;
    Anchored& named = anchors_[frame.anchor];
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

  // Keeps the first failure and lets go of everything built.
  void refuse(std::string message) {
    if (failure_) return;
    failure_ = std::move(message);
    frames_.clear();
    anchors_.clear();
    set_aside_.clear();
    root_ = nullptr;
  }

  std::size_t budget_;
  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::vector<JsonValue> set_aside_;
  JsonValue root_;
  std::optional<std::string> failure_;
};

// Takes the events of a document and keeps only where it started.
class DocumentStart : public YAML::EventHandler {
 public:
  YAML::Mark mark;

  void OnDocumentStart(const YAML::Mark& start) override { mark = start; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Checks that no document follows the one that started at `first`, reading at most two more. The library ends a
// document at a token that cannot start a node (a "," where a document begins, say) without taking it, so the next
// document starts at the same token and the text never runs out of documents: each must start past the one before.
Result<void, std::string> check_no_further_document(YAML::Parser& parser, YAML::Mark first) {
  DocumentStart document;
  YAML::Mark previous = first;
  for (int count = 1; count < 3; ++count) {
    if (!parser.HandleNextDocument(document)) {
      if (count == 1) return {};
      break;
    }
    if (document.mark.pos == previous.pos) {
      return fail(fmt::format("did not find expected node content at line {}, column {}", previous.line + 1,
                              previous.column + 1));
    }
    previous = document.mark;
  }
  return fail(std::string("the text holds more than one YAML document"));
}

// Lets the parser read the caller's text where it stands rather than from a copy.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    // The parser only reads; a get area is never written through.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

Result<JsonValue, std::string> parse_yaml_document(std::string_view text) {
  // YAML allows no NUL byte (an escaped one in a double-quoted scalar is "\0"); the library would read a raw one
  // in a plain scalar as the start of an escape.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul : nul - line_start - 1;
    return fail(fmt::format("unexpected NUL byte at line {}, column {}",
                            1 + std::count(before.begin(), before.end(), '\n'), column + 1));
  }
  try {
    TextBuffer buffer(text);
    std::istream stream(&buffer);
    YAML::Parser parser(stream);
    DocumentBuilder builder(kYamlExpansionAllowance + kYamlExpansionPerByte * text.size());
    if (!parser.HandleNextDocument(builder)) return fail(std::string("the text holds no YAML document"));
    if (auto single = check_no_further_document(parser, builder.start); !single) return fail(std::move(single).error());
    return builder.take();
  } catch (const YAML::Exception& error) {
    return fail(std::string(error.what()));
  }
}

}  // namespace tryx::config
