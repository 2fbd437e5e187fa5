// AgentError texts, the conversion of loop events into stream events, and the text of a tool-call event.
#include "react/agent_error.hpp"

#include "common/written_json_read.hpp"

namespace tryx::react {

AgentError AgentError::llm(llm::LlmError error) {
  AgentError out(Kind::Llm);
  out.llm_ = std::move(error);
  return out;
}

AgentError AgentError::tool(ToolExecError error) {
  AgentError out(Kind::Tool);
  out.tool_ = std::move(error);
  return out;
}

std::string AgentError::display() const {
  switch (kind_) {
    case Kind::Llm: return "LLM error: " + llm_->display();
    case Kind::Tool: return "Tool error: " + tool_->display();
    case Kind::Configuration: return "Configuration error: " + text_;
    case Kind::Session: return "Session error: " + text_;
    case Kind::Bus: return "Bus error: " + text_;
    case Kind::Serialization: break;
  }
  return "Serialization error: " + text_;
}

std::optional<AgentStreamEvent> to_agent_stream_event(LoopEvent event) {
  return std::visit(
      [](auto&& item) -> std::optional<AgentStreamEvent> {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, LoopErrorEvent>) {
          return std::nullopt;
        } else {
          return AgentStreamEvent(std::move(item));
        }
      },
      std::move(event));
}

std::string tool_call_event_text(const ToolCallStreamEvent& call) {
  // Written out by hand so that the arguments keep their text: a value would lose numbers beyond 64 bits.
  std::string text = "{\"args\":" + compact_written_text(call.args);
  text += ",\"id\":" + (call.id ? to_json_text(JsonValue(*call.id)) : std::string("null"));
  text += ",\"name\":" + to_json_text(JsonValue(call.name)) + ",\"type\":\"tool_call\"}";
  return text;
}

}  // namespace tryx::react
