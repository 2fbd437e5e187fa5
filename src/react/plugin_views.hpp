// What a plugin written outside C++ (a Python AgentPlugin) is shown of each value a plugin sees, as plain
// records of texts and numbers, and how a view it hands back is read into the value again.
//
//   ToolCallView shown = view_of(call);            // given to the plugin
//   ... the plugin returns `changed`, a view it may have edited ...
//   call = read_back(changed, shown, std::move(call));  // unchanged: exactly the value as it came
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/wire.hpp"
#include "react/plugins.hpp"

namespace tryx::react {

struct ToolCallView {
  std::string name;
  std::string args;  // compact JSON text of the arguments, their numbers as written
  std::optional<std::string> id;
  bool operator==(const ToolCallView&) const = default;
};

struct LlmRequestView {
  std::string model;
  std::string input;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  bool operator==(const LlmRequestView&) const = default;
};

struct ToolResultView {
  std::string result;  // compact JSON text of the result value
  std::optional<std::string> error;
  bool success = false;
  bool operator==(const ToolResultView&) const = default;
};

// The first choice of a response: "ToolCall" (its first tool call), "Text" (its content) or "Done".
struct LlmResponseView {
  std::string response_type;
  std::optional<std::string> content;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_args;
  std::optional<std::string> tool_id;
  bool operator==(const LlmResponseView&) const = default;
};

LlmRequestView view_of(const PluginLlmRequest& request);
ToolCallView view_of(const PluginToolCall& call);
ToolResultView view_of(const PluginToolResult& result);
// Only the first choice shows: its first tool call when it has any, else its content, else "Done".
LlmResponseView view_of(const llm::ChatCompletionResponse& response);

// `value` with `changed` read into it; `shown` is the view the plugin was given (view_of the value). A view
// handed back unchanged gives the value exactly as it came (a tool result keeps its JSON value, a response
// its id, model, usage and every tool call).
// The six request fields replace the request's.
PluginLlmRequest read_back(const LlmRequestView& changed, const LlmRequestView& shown, PluginLlmRequest request);
// Name and id replace the call's; changed arguments are read as the model's are (the text kept as the plugin
// wrote it), and a text that is not JSON becomes a JSON string holding it.
PluginToolCall read_back(const ToolCallView& changed, const ToolCallView& shown, PluginToolCall call);
// Success and error replace the result's; a changed result text becomes a JSON string holding the text,
// unparsed.
PluginToolResult read_back(const ToolResultView& changed, const ToolResultView& shown, PluginToolResult result);
// A changed view rewrites the first choice's message: exactly "ToolCall" makes it one tool call (the
// message's later tool calls stay when it had some; a missing id becomes "call_<uuid>", arguments are
// written again as compact JSON with their numbers as written, "{}" when absent or not JSON), any other type a
// text message of `content`.
// The rest of the response (id, model, usage, later choices) stays; a response without choices gets one.
llm::ChatCompletionResponse read_back(const LlmResponseView& changed, const LlmResponseView& shown,
                                      llm::ChatCompletionResponse response);

}  // namespace tryx::react
