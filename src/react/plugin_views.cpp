// The plugin views of requests, responses, tool calls and tool results, and their reading back.
#include "react/plugin_views.hpp"

#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "llm/stream_reader.hpp"
#include "common/written_json_read.hpp"

namespace tryx::react {
namespace {

// The arguments text written again as compact JSON, numbers as written; "{}" when absent or not JSON.
std::string compact_arguments(const std::optional<std::string>& text) {
  if (text) {
    // Absent text and text that fails to parse both fall through to the empty object below.
    if (auto tree = parse_json_tree(*text)) return tree->compact_text();
  }
  return "{}";
}

}  // namespace

LlmRequestView view_of(const PluginLlmRequest& request) {
  // The values are matched by position, and the view has max_tokens before top_p while the request
  // struct has them the other way round.
  return {request.model, request.input, request.temperature, request.max_tokens, request.top_p, request.top_k};
}

ToolCallView view_of(const PluginToolCall& call) {
  return {call.name, compact_written_text(call.args), call.id};
}

ToolResultView view_of(const PluginToolResult& result) {
  return {result.result.json_text(), result.error, result.success};
}

LlmResponseView view_of(const llm::ChatCompletionResponse& response) {
  LlmResponseView view{"Done", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // With no choices the view stays "Done" with its optional fields empty; so does a first choice
  // with neither tool calls nor content.
  if (response.choices.empty()) return view;
  const llm::ChatMessage& message = response.choices.front().message;
  // Tool calls win over content when a message has both, and an empty call list counts as none.
  if (message.tool_calls && !message.tool_calls->empty()) {
    const llm::ToolCall& call = message.tool_calls->front();
    view.response_type = "ToolCall";
    view.tool_id = call.id;
    view.tool_name = call.function.name;
    // The arguments go out as the response holds them, without being rewritten as compact JSON.
    view.tool_args = call.function.arguments;
  } else if (message.content) {
    view.response_type = "Text";
    view.content = message.content;
  }
  return view;
}

PluginLlmRequest read_back(const LlmRequestView& changed, const LlmRequestView& shown, PluginLlmRequest request) {
  if (changed == shown) return request;
  request.model = changed.model;
  request.input = changed.input;
  request.temperature = changed.temperature;
  request.max_tokens = changed.max_tokens;
  request.top_p = changed.top_p;
  request.top_k = changed.top_k;
  // The data map is not part of the view, so it stays as it was.
  return request;
}

PluginToolCall read_back(const ToolCallView& changed, const ToolCallView& shown, PluginToolCall call) {
  if (changed == shown) return call;
  call.name = changed.name;
  call.id = changed.id;
  // Compared apart from the other fields, so that a plugin changing only the name or id leaves the
  // original argument value in place.
  if (changed.args != shown.args) {
    auto read = read_written_json(changed.args);
    // For example, arguments changed to the bare word hello do not parse, and become the JSON
    // string "hello".
    call.args = read ? std::move(*read) : ToolArguments(JsonValue(changed.args));
  }
  return call;
}

PluginToolResult read_back(const ToolResultView& changed, const ToolResultView& shown, PluginToolResult result) {
  if (changed == shown) return result;
  result.success = changed.success;
  result.error = changed.error;
  // A result text changed to {"a":1} is stored as a string of those seven characters, not as an
  // object. An untouched text keeps the original value even when success or error changed.
  if (changed.result != shown.result) result.result = JsonValue(changed.result);
  return result;
}

llm::ChatCompletionResponse read_back(const LlmResponseView& changed, const LlmResponseView& shown,
                                      llm::ChatCompletionResponse response) {
  // This must come first: the view shows only part of the response, and the rebuilding below would
  // lose the rest of the first choice.
  if (changed == shown) return response;
  // Starts from a blank choice, so what the old first choice held is lost unless it is copied over
  // below. A change to a tool call, for instance, does not carry the old content along.
  llm::Choice choice;
  choice.index = 0;
  choice.message.role = "assistant";
  if (changed.response_type == "ToolCall") {
    llm::ToolCall call;
    call.id = changed.tool_id ? *changed.tool_id : "call_" + llm::new_uuid_v4();
    call.type = "function";
    call.function.name = changed.tool_name;
    call.function.arguments = compact_arguments(changed.tool_args);
    std::vector<llm::ToolCall> calls{std::move(call)};
    if (!response.choices.empty()) {
      const auto& earlier = response.choices.front().message.tool_calls;
      // Skips the first call, which the changed one replaces: calls A, B, C with A edited to X
      // become X, B, C. They must be copied before the first choice is overwritten at the end.
      if (earlier && earlier->size() > 1) calls.insert(calls.end(), earlier->begin() + 1, earlier->end());
    }
    choice.message.tool_calls = std::move(calls);
    choice.finish_reason = "tool_calls";
  } else {
    // The earlier tool calls are not carried over here. A changed view still marked "Done" also
    // lands here, with whatever content it has, possibly none.
    choice.message.content = changed.content;
    choice.finish_reason = "stop";
  }
  if (response.choices.empty()) {
    response.choices.push_back(std::move(choice));
  } else {
    // Only the front element is replaced, so later choices keep their place.
    response.choices.front() = std::move(choice);
  }
  return response;
}

}  // namespace tryx::react
