// WrittenJson: a JSON value together with the text it was read from, so that what passes through the system
// reaches the model, a peer or Python exactly as it was written.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tryx {

// The value, and, when it was read from JSON text (a tool's result, a model's tool-call arguments, a peer's
// request), that text, which is what is passed on: a JsonValue cannot hold every number JSON can (integers
// beyond 64 bits become doubles, numbers beyond a double's range have no value at all), and writing it again
// sorts its members. `value` is read from the text for whoever inspects it.
//
// A value read once through read_written_json also keeps what every later reader needs of its text (the hooks,
// the plugins, the tools, the session file, the bus and MCP records): the compact text with the numbers as
// written, and whether the value holds every number as Python reads it from the text.
class WrittenJson {
 public:
  WrittenJson() = default;  // null
  WrittenJson(JsonValue value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): the usual case
  // `text` as written; its compact text is worked out from it whenever it is asked for.
  WrittenJson(JsonValue value, std::string text) : value_(std::move(value)), text_(std::move(text)) {}

  // A value read from `text` with its compact text, numbers as written (`compact`, empty when the text is
  // already that), and whether the value converts to what Python's json.loads gives of the text.
  static WrittenJson read(JsonValue value, std::string text, std::string compact, bool value_exact) {
    WrittenJson json(std::move(value), std::move(text));
    json.compact_ = std::move(compact);
    json.compact_known_ = true;
    json.value_exact_ = value_exact;
    return json;
  }
  // A value with text that is its own compact text with the numbers as written (written from the ordered tree, or
  // put together from such texts), and whether the value holds every number as Python reads it from the text.
  static WrittenJson compact(JsonValue value, std::string compact_text, bool value_exact = false) {
    return read(std::move(value), std::move(compact_text), std::string(), value_exact);
  }

  const JsonValue& value() const& { return value_; }
  JsonValue&& value() && { return std::move(value_); }
  // The value to change in place: the text it was read from no longer stands for it.
  JsonValue& edit() {
    text_.reset();
    compact_.clear();
    compact_known_ = false;
    value_exact_ = false;
    return value_;
  }
  // The text as written, when the value was read from one.
  const std::optional<std::string>& text() const noexcept { return text_; }
  // The text as written, else the value as compact JSON.
  std::string json_text() const { return text_ ? *text_ : to_json_text(value_); }
  // The compact text with the numbers as written when the read kept it; nullptr when there is no text or it
  // was not kept (compact_written_text then works it out).
  const std::string* kept_compact_text() const noexcept {
    if (!text_ || !compact_known_) return nullptr;
    return compact_.empty() ? &*text_ : &compact_;
  }
  // Whether the value, converted, is what Python's json.loads gives of the text (no integer beyond 64 bits):
  // always when there is no text, and only when the read said so when there is.
  bool value_exact() const noexcept { return !text_ || value_exact_; }

 private:
  JsonValue value_;
  std::optional<std::string> text_;
  std::string compact_;
  bool compact_known_ = false;
  bool value_exact_ = false;
};

}  // namespace tryx
