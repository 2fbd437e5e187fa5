// The core plugin of an AgentPlugin: each operation hands its value to the Python callable as a wrapper and reads
// the wrapper it returns.
//
// What a call answers:
//   - the operation has no callable: the value as it came, so the chain goes on to the next plugin;
//   - the callable raises, or its coroutine does: nothing (the chain ends and the caller keeps its value), with a
//     warning that carries the exception's text;
//   - None, or an object that is not the operation's wrapper: nothing;
//   - the wrapper: the value rebuilt from it. What the wrapper shows unchanged stays exactly as it came (a tool
//     result keeps its JSON value, a response its id, model, usage and every tool call); a changed field is read
//     back as the mapping of each operation below says.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "llm/stream_reader.hpp"
#include "logging/log.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/frame.hpp"
#include "python/hooks/agent_plugin.hpp"
#include "python/hooks/plugin_wrappers.hpp"

namespace tryx::python {
namespace {

constexpr const char* kTarget = "agent::agent::plugins";

// ---- Values to wrappers and back ---------------------------------------------------------------------------

LlmRequestWrapper wrap(const react::PluginLlmRequest& request) {
  return {request.model, request.input, request.temperature, request.max_tokens, request.top_p, request.top_k};
}

// `shown` is the wrapper the callable was given (wrap of the value), so that the value is written out once.
react::PluginLlmRequest read_back(const LlmRequestWrapper& wrapper, const LlmRequestWrapper&,
                                  react::PluginLlmRequest request) {
  request.model = wrapper.model;
  request.input = wrapper.input;
  request.temperature = wrapper.temperature;
  request.max_tokens = wrapper.max_tokens;
  request.top_p = wrapper.top_p;
  request.top_k = wrapper.top_k;
  return request;
}

ToolCallWrapper wrap(const react::PluginToolCall& call) { return {call.name, to_json_text(call.args), call.id}; }

// Changed arguments are parsed; a text that is not JSON becomes a JSON string holding it.
react::PluginToolCall read_back(const ToolCallWrapper& wrapper, const ToolCallWrapper& shown,
                                react::PluginToolCall call) {
  call.name = wrapper.name;
  call.id = wrapper.id;
  if (wrapper.args != shown.args) {
    auto parsed = parse_json(wrapper.args);
    call.args = parsed ? std::move(parsed).value() : JsonValue(wrapper.args);
  }
  return call;
}

ToolResultWrapper wrap(const react::PluginToolResult& result) {
  return {to_json_text(result.result), result.error, result.success};
}

// A changed result text becomes a JSON string holding the text, unparsed.
react::PluginToolResult read_back(const ToolResultWrapper& wrapper, const ToolResultWrapper& shown,
                                  react::PluginToolResult result) {
  result.success = wrapper.success;
  result.error = wrapper.error;
  if (wrapper.result != shown.result) result.result = JsonValue(wrapper.result);
  return result;
}

// Only the first choice shows: its first tool call when it has any, else its content, else "Done".
LlmResponseWrapper wrap(const llm::ChatCompletionResponse& response) {
  LlmResponseWrapper wrapper{"Done", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (response.choices.empty()) return wrapper;
  const llm::ChatMessage& message = response.choices.front().message;
  if (message.tool_calls && !message.tool_calls->empty()) {
    const llm::ToolCall& call = message.tool_calls->front();
    wrapper.response_type = "ToolCall";
    wrapper.tool_id = call.id;
    wrapper.tool_name = call.function.name;
    wrapper.tool_args = call.function.arguments;
  } else if (message.content) {
    wrapper.response_type = "Text";
    wrapper.content = message.content;
  }
  return wrapper;
}

// The arguments text written again as compact JSON; "{}" when absent or not JSON.
std::string compact_arguments(const std::optional<std::string>& text) {
  if (text) {
    if (auto parsed = parse_json(*text); parsed) return to_json_text(*parsed);
  }
  return "{}";
}

// A changed wrapper rewrites what it shows, the first choice's message: exactly "ToolCall" makes it one tool
// call (the message's later tool calls stay when it had some), any other type a text message of `content`. The
// rest of the response (id, model, usage, later choices) stays.
llm::ChatCompletionResponse read_back(const LlmResponseWrapper& wrapper, const LlmResponseWrapper&,
                                      llm::ChatCompletionResponse response) {
  llm::Choice choice;
  choice.index = 0;
  choice.message.role = "assistant";
  if (wrapper.response_type == "ToolCall") {
    llm::ToolCall call;
    call.id = wrapper.tool_id ? *wrapper.tool_id : "call_" + llm::new_uuid_v4();
    call.type = "function";
    call.function.name = wrapper.tool_name;
    call.function.arguments = compact_arguments(wrapper.tool_args);
    std::vector<llm::ToolCall> calls{std::move(call)};
    if (!response.choices.empty()) {
      const auto& earlier = response.choices.front().message.tool_calls;
      if (earlier && earlier->size() > 1) calls.insert(calls.end(), earlier->begin() + 1, earlier->end());
    }
    choice.message.tool_calls = std::move(calls);
    choice.finish_reason = "tool_calls";
  } else {
    choice.message.content = wrapper.content;
    choice.finish_reason = "stop";
  }
  if (response.choices.empty()) {
    response.choices.push_back(std::move(choice));
  } else {
    response.choices.front() = std::move(choice);
  }
  return response;
}

// ---- One call --------------------------------------------------------------------------------------------------

// The wrapper a callable returned, copied out; nothing for None or any other object. Needs the interpreter lock.
template <class Wrapper>
std::optional<Wrapper> returned_wrapper(PyObject* result) {
  if (!is_instance<Wrapper>(result)) return std::nullopt;
  Ref<Wrapper> wrapper;
  if (!Ref<Wrapper>::take(result, wrapper)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return *wrapper;
}

template <class Wrapper, class Value>
asio::awaitable<std::optional<Value>> call_operation(const PyRef& callable, const std::string& plugin,
                                                     std::string_view operation, Value value) {
  if (!callable) co_return std::optional<Value>(std::move(value));
  // Made once: handed to the callable, and the measure of what it changed.
  const Wrapper shown = wrap(value);
  auto make_argument = [&shown]() { return new_object<Wrapper>(shown); };
  auto read = [](PyObject* result) { return returned_wrapper<Wrapper>(result); };
  auto called = co_await call_python_callback(callable, std::move(make_argument), std::move(read));
  if (!called) {
    TRYX_WARN(kTarget, "Python plugin '{}' raised in {}: {}", plugin, operation, called.error().text);
    co_return std::nullopt;
  }
  std::optional<Wrapper> wrapper = std::move(called).value();
  if (!wrapper) co_return std::nullopt;
  // What the wrapper shows unchanged keeps the value exactly as it came.
  if (*wrapper == shown) co_return std::optional<Value>(std::move(value));
  co_return read_back(*wrapper, shown, std::move(value));
}

class PythonPlugin final : public react::Plugin, public HoldsPython {
 public:
  explicit PythonPlugin(const AgentPlugin& plugin) : name_(plugin.name), callables_(plugin.callables) {}

  std::string name() const override { return name_; }

  asio::awaitable<std::optional<react::PluginLlmRequest>> on_llm_request(react::PluginLlmRequest request) override {
    co_return co_await call_operation<LlmRequestWrapper>(callable(PluginOperation::llm_request), name_,
                                                         "on_llm_request", std::move(request));
  }
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(
      llm::ChatCompletionResponse response) override {
    co_return co_await call_operation<LlmResponseWrapper>(callable(PluginOperation::llm_response), name_,
                                                          "on_llm_response", std::move(response));
  }
  asio::awaitable<std::optional<react::PluginToolCall>> on_tool_call(react::PluginToolCall call) override {
    co_return co_await call_operation<ToolCallWrapper>(callable(PluginOperation::tool_call), name_, "on_tool_call",
                                                       std::move(call));
  }
  asio::awaitable<std::optional<react::PluginToolResult>> on_tool_result(react::PluginToolResult result) override {
    co_return co_await call_operation<ToolResultWrapper>(callable(PluginOperation::tool_result), name_,
                                                         "on_tool_result", std::move(result));
  }

  int traverse(visitproc visit, void* arg) const override {
    for (const PyRef& callable : callables_) {
      if (int result = callable.visit(visit, arg)) return result;
    }
    return 0;
  }
  void clear(std::vector<PyRef>& dropped) override {
    for (PyRef& callable : callables_) dropped.push_back(std::move(callable));
  }

 private:
  const PyRef& callable(PluginOperation operation) const { return callables_[static_cast<std::size_t>(operation)]; }

  std::string name_;
  std::array<PyRef, 4> callables_;
};

}  // namespace

std::shared_ptr<react::Plugin> make_python_plugin(const AgentPlugin& plugin) {
  return std::make_shared<PythonPlugin>(plugin);
}

}  // namespace tryx::python
