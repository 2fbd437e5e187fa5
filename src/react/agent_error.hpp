// AgentError, the error of every agent operation, and the events of a streaming agent run.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/written_json.hpp"
#include "llm/error.hpp"
#include "react/errors.hpp"
#include "react/tool_registry.hpp"

namespace tryx::react {

// Its display text is what a Python caller finally sees in the RuntimeError.
class AgentError {
 public:
  enum class Kind { Llm, Tool, Configuration, Session, Bus, Serialization };

  static AgentError llm(llm::LlmError error);
  static AgentError tool(ToolExecError error);
  static AgentError configuration(std::string text) { return AgentError(Kind::Configuration, std::move(text)); }
  static AgentError session(std::string text) { return AgentError(Kind::Session, std::move(text)); }
  static AgentError bus(std::string text) { return AgentError(Kind::Bus, std::move(text)); }
  static AgentError serialization(std::string text) { return AgentError(Kind::Serialization, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The text of Configuration, Session, Bus and Serialization.
  const std::string& text() const noexcept { return text_; }
  const std::optional<llm::LlmError>& llm_error() const noexcept { return llm_; }
  const std::optional<ToolExecError>& tool_error() const noexcept { return tool_; }

  // "LLM error: ...", "Tool error: ...", "Configuration error: ...", "Session error: ...", "Bus error: ...",
  // "Serialization error: ...".
  std::string display() const;

 private:
  explicit AgentError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<llm::LlmError> llm_;
  std::optional<ToolExecError> tool_;
};

// ---- stream events: variant index 0 Text, 1 Thinking, 2 ToolCall, 3 Done, 4 Stopped, 5 Error ----
struct TextStreamEvent {
  std::string text;
};
struct ThinkingStreamEvent {
  std::string text;
};
struct ToolCallStreamEvent {
  std::string name;
  WrittenJson args;  // the arguments that run, with the text they were written as
  std::optional<std::string> id;
};
// The event as compact JSON, {"args":…,"id":…|null,"name":…,"type":"tool_call"}, the arguments' numbers as
// written: what a stream's consumer and a bus caller are shown of a tool call.
std::string tool_call_event_text(const ToolCallStreamEvent& call);
struct DoneStreamEvent {};
struct StoppedStreamEvent {};
struct AgentErrorStreamEvent {
  AgentError error;
};
struct LoopErrorEvent {
  ReactError error;
};

// One item of a streaming run as its caller sees it; after Done or Error nothing follows.
using AgentStreamEvent = std::variant<TextStreamEvent, ThinkingStreamEvent, ToolCallStreamEvent, DoneStreamEvent,
                                      StoppedStreamEvent, AgentErrorStreamEvent>;
// One item of the agentic loop: the same variants, with the engine's error in Error.
using LoopEvent = std::variant<TextStreamEvent, ThinkingStreamEvent, ToolCallStreamEvent, DoneStreamEvent,
                               StoppedStreamEvent, LoopErrorEvent>;

// The AgentStreamEvent of the same variant with the same fields; empty for Error, which the run stream
// handles itself.
std::optional<AgentStreamEvent> to_agent_stream_event(LoopEvent event);

}  // namespace tryx::react
