// LlmError: the error value of the LLM client, with its display and debug texts.
#pragma once

#include <string>

namespace tryx::llm {

class LlmError {
 public:
  // Variant order is fixed: 0 Http, 1 Parse, 2 Timeout, 3 ApiKeyMissing, 4 RateLimited, 5 Other.
  enum class Kind { Http, Parse, Timeout, ApiKeyMissing, RateLimited, Other };

  static LlmError http(std::string text) { return {Kind::Http, std::move(text)}; }
  // An HTTP failure whose answer carried this status code (the text names it too).
  static LlmError http_answer(int status, std::string text) {
    LlmError error{Kind::Http, std::move(text)};
    error.status_ = status;
    return error;
  }
  // An HTTP failure where no answer arrived: the request could not be sent or its connection failed.
  static LlmError http_unanswered(std::string text) {
    LlmError error{Kind::Http, std::move(text)};
    error.unanswered_ = true;
    return error;
  }
  // A failure before anything was sent (a URL that does not parse, a refused header): the service was not
  // asked, so it is neither retried nor held against the service.
  static LlmError http_unsent(std::string text) {
    LlmError error{Kind::Http, std::move(text)};
    error.unsent_ = true;
    return error;
  }
  static LlmError other_unsent(std::string text) {
    LlmError error{Kind::Other, std::move(text)};
    error.unsent_ = true;
    return error;
  }
  static LlmError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static LlmError timeout() { return {Kind::Timeout, {}}; }
  static LlmError api_key_missing() { return {Kind::ApiKeyMissing, {}}; }
  static LlmError rate_limited() { return {Kind::RateLimited, {}}; }
  static LlmError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A failure of the service reported with an HTTP-like status code (an error object inside a stream).
  static LlmError other_with_status(int status, std::string text) {
    LlmError error{Kind::Other, std::move(text)};
    error.status_ = status;
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text; empty for the three variants without one.
  const std::string& text() const noexcept { return text_; }
  // The HTTP status the answer carried (an Http failure's, or the code of an error reported in a stream), else 0.
  int status() const noexcept { return status_; }
  // True for an Http failure where the request got no answer at all.
  bool unanswered() const noexcept { return unanswered_; }
  // True when the request was never sent.
  bool unsent() const noexcept { return unsent_; }

  // "HTTP error: x", "Parse error: x", "Request timed out", "API key is missing", "Rate limited", "LLM error: x".
  std::string display() const;
  // Variant name, then for Http/Parse/Other the text quoted and escaped in parentheses: Parse("a \"b\"").
  std::string debug() const;

  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  int status_ = 0;
  bool unanswered_ = false;
  bool unsent_ = false;
};

}  // namespace tryx::llm
