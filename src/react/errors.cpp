// Display and debug texts of the engine's errors.
#include "react/errors.hpp"

#include "common/record_text.hpp"

namespace tryx::react {

// Turns engine errors into two texts, a readable one and a debug one in which text payloads are
// quoted. Both switch on the kind, which also tells where a ReactError keeps its payload: in the
// LLM error, in the resilience error or in the plain text. The two factories defined here set the
// kind and its matching optional together, and the texts dereference that optional without testing
// it. A nested error writes its own part, so only the prefix or the variant name is added here.
std::string ToolError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Tool not found: " + text_;
    case Kind::Failed: return "Tool execution failed: " + text_;
    case Kind::InvalidInput: break;
  }
  return "Invalid input: " + text_;
}

std::string ToolError::debug() const {
  switch (kind_) {
    case Kind::NotFound: return "NotFound(" + debug_quoted(text_) + ")";
    case Kind::Failed: return "Failed(" + debug_quoted(text_) + ")";
    case Kind::InvalidInput: break;
  }
  return "InvalidInput(" + debug_quoted(text_) + ")";
}

ReactError ReactError::llm(llm::LlmError error) {
  ReactError out(Kind::Llm);
  // The constructor takes only a kind and a text, so the payload must be filled in before the
  // error leaves this factory; display() and debug() rely on it.
  out.llm_ = std::move(error);
  return out;
}

ReactError ReactError::resilience(ResilienceError error) {
  ReactError out(Kind::Resilience);
  out.resilience_ = std::move(error);
  return out;
}

std::string ReactError::display() const {
  switch (kind_) {
    case Kind::Llm: return "LLM error: " + llm_->display();
    case Kind::ToolError: return "Tool error: " + text_;
    case Kind::Malformed: return "Malformed response: " + text_;
    case Kind::Timeout: return "Engine timeout: " + text_;
    case Kind::Resilience: return "Resilience error: " + resilience_->display();
    // The text is the limit in decimal: step_limit(8) ends this message with "max_steps = 8".
    case Kind::StepLimit: return "Step limit reached: the model gave no answer within max_steps = " + text_;
    case Kind::HookAbort: break;
  }
  return "Hook abort: " + text_;
}

std::string ReactError::debug() const {
  switch (kind_) {
    case Kind::Llm: return "Llm(" + llm_->debug() + ")";
    case Kind::ToolError: return "ToolError(" + debug_quoted(text_) + ")";
    case Kind::Malformed: return "Malformed(" + debug_quoted(text_) + ")";
    case Kind::Timeout: return "Timeout(" + debug_quoted(text_) + ")";
    case Kind::Resilience: return "Resilience(" + resilience_->debug() + ")";
    // Left unquoted because the text is a number: a limit of 8 gives StepLimit(8).
    case Kind::StepLimit: return "StepLimit(" + text_ + ")";
    case Kind::HookAbort: break;
  }
  return "HookAbort(" + debug_quoted(text_) + ")";
}

}  // namespace tryx::react
