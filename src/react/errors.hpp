// The engine's errors: ReactError for a run, ToolError for the engine-side tool interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/error.hpp"
#include "react/resilience.hpp"

namespace tryx::react {

class ToolError {
 public:
  enum class Kind { NotFound, Failed, InvalidInput };

  static ToolError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ToolError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static ToolError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  // "Tool not found: x", "Tool execution failed: x", "Invalid input: x".
  std::string display() const;
  // NotFound("x"), Failed("x"), InvalidInput("x").
  std::string debug() const;

  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class ReactError {
 public:
  enum class Kind { Llm, ToolError, Malformed, Timeout, Resilience, HookAbort, StepLimit };

  static ReactError llm(llm::LlmError error);
  static ReactError tool_error(std::string text) { return ReactError(Kind::ToolError, std::move(text)); }
  static ReactError malformed(std::string text) { return ReactError(Kind::Malformed, std::move(text)); }
  static ReactError timeout(std::string text) { return ReactError(Kind::Timeout, std::move(text)); }
  static ReactError resilience(ResilienceError error);
  static ReactError hook_abort(std::string text) { return ReactError(Kind::HookAbort, std::move(text)); }
  // A run that used its `max_steps` steps without an answer.
  static ReactError step_limit(std::uint64_t max_steps) {
    return ReactError(Kind::StepLimit, std::to_string(max_steps));
  }

  Kind kind() const noexcept { return kind_; }
  // The text payload of ToolError, Malformed, Timeout and HookAbort; the step limit of StepLimit as text.
  const std::string& text() const noexcept { return text_; }
  const std::optional<llm::LlmError>& llm_error() const noexcept { return llm_; }
  const std::optional<ResilienceError>& resilience_error() const noexcept { return resilience_; }

  // The variant's prefix ("LLM error: ", "Tool error: ", "Malformed response: ", "Engine timeout: ",
  // "Resilience error: ", "Hook abort: ") followed by the payload's display text; StepLimit reads
  // "Step limit reached: the model gave no answer within max_steps = N".
  std::string display() const;
  // The variant name followed by the payload's debug form in parentheses.
  std::string debug() const;

 private:
  explicit ReactError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<llm::LlmError> llm_;
  std::optional<ResilienceError> resilience_;
};

}  // namespace tryx::react
