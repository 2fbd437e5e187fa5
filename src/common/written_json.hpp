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
class WrittenJson {
 public:
  WrittenJson() = default;  // null
  WrittenJson(JsonValue value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): the usual case
  WrittenJson(JsonValue value, std::string text) : value_(std::move(value)), text_(std::move(text)) {}

  const JsonValue& value() const& { return value_; }
  JsonValue&& value() && { return std::move(value_); }
  // The value to change in place: the text it was read from no longer stands for it.
  JsonValue& edit() {
    text_.reset();
    return value_;
  }
  // The text as written, when the value was read from one.
  const std::optional<std::string>& text() const noexcept { return text_; }
  // The text as written, else the value as compact JSON.
  std::string json_text() const { return text_ ? *text_ : to_json_text(value_); }

 private:
  JsonValue value_;
  std::optional<std::string> text_;
};

}  // namespace tryx
