// Display and debug texts of LlmError.
#include "llm/error.hpp"

#include "common/record_text.hpp"

namespace tryx::llm {

// Turns an error's kind and payload into a text for people or a quoted form for debugging; the
// status and the sent or answered flags appear in neither.
std::string LlmError::display() const {
  switch (kind_) {
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::Parse: return "Parse error: " + text_;
    case Kind::Timeout: return "Request timed out";
    case Kind::ApiKeyMissing: return "API key is missing";
    case Kind::RateLimited: return "Rate limited";
    case Kind::Other: break;
  }
  return "LLM error: " + text_;
}

// Other leaves the switch for the final return, so every path returns a text. Kinds without a
// payload print their bare name.
std::string LlmError::debug() const {
  switch (kind_) {
    case Kind::Http: return "Http(" + debug_quoted(text_) + ")";
    case Kind::Parse: return "Parse(" + debug_quoted(text_) + ")";
    case Kind::Timeout: return "Timeout";
    case Kind::ApiKeyMissing: return "ApiKeyMissing";
    case Kind::RateLimited: return "RateLimited";
    case Kind::Other: break;
  }
  return "Other(" + debug_quoted(text_) + ")";
}

}  // namespace tryx::llm
