// Display and debug texts of LlmError.
#include "llm/error.hpp"

#include <fmt/format.h>

namespace tryx::llm {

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

std::string debug_quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tryx::llm
