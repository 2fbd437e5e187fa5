// The core plugin of an AgentPlugin: each operation hands its value to the Python callable as a wrapper and reads
// the wrapper it returns.
//
// What a call answers:
//   - the operation has no callable: the value as it came, so the chain goes on to the next plugin;
//   - the callable raises, or its coroutine does: nothing (the chain ends and the caller keeps its value), with a
//     warning that carries the exception's text;
//   - None, or an object that is not the operation's wrapper: nothing;
//   - the wrapper: the value read back from it (react/plugin_views.hpp: what the wrapper shows unchanged stays
//     exactly as it came).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/frame.hpp"
#include "python/hooks/agent_plugin.hpp"
#include "python/hooks/plugin_wrappers.hpp"

namespace tryx::python {
namespace {

constexpr const char* kTarget = "agent::agent::plugins";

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
  const Wrapper shown{react::view_of(value)};
  auto make_argument = [&shown]() { return new_object<Wrapper>(shown); };
  auto read = [](PyObject* result) { return returned_wrapper<Wrapper>(result); };
  auto called = co_await call_python_callback(callable, std::move(make_argument), std::move(read));
  if (!called) {
    TRYX_WARN(kTarget, "Python plugin '{}' raised in {}: {}", plugin, operation, called.error().text);
    co_return std::nullopt;
  }
  std::optional<Wrapper> wrapper = std::move(called).value();
  if (!wrapper) co_return std::nullopt;
  co_return react::read_back(*wrapper, shown, std::move(value));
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
