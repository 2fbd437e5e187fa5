// Plugin registry and its chains.
#include "react/plugins.hpp"

#include <mutex>

namespace tryx::react {
namespace {

// Hands the value through every plugin's operation in order; a plugin that declines ends the chain.
template <class T, class Op>
asio::awaitable<std::optional<T>> run_chain(std::vector<std::shared_ptr<Plugin>> plugins, T value, Op op) {
  // Holds a value at the start of each pass, which is why the loop can dereference it untested.
  // With no plugins it is returned as it came.
  std::optional<T> current(std::move(value));
  for (const auto& plugin : plugins) {
    // The plugin receives the value by move, so no earlier version is left to fall back on if it
    // declines. An exception thrown by a plugin is not caught here and reaches whoever awaits the
    // chain.
    auto next = co_await op(*plugin, std::move(*current));
    // With plugins A, B, C, a refusal by B means C is not called and A's changes are discarded
    // too.
    if (!next) co_return std::nullopt;
    current = std::move(next);
  }
  co_return current;
}

}  // namespace

PluginLlmRequest build_plugin_llm_request(const llm::LlmRequest& request) {
  // The values are matched by position: in this struct top_p comes before max_tokens.
  return PluginLlmRequest{request.model, request.input, request.temperature, request.top_p,
                          request.max_tokens, request.top_k, {}};
}

asio::awaitable<std::optional<AgentStreamEvent>> Plugin::on_stream_event(AgentStreamEvent event) {
  co_return std::optional<AgentStreamEvent>(std::move(event));
}

// The shared state is created here, once per fresh registry; copying a registry copies only the
// pointer to it.
PluginRegistry::PluginRegistry() : shared_(std::make_shared<Shared>()) {}

// Can be const because it changes the state behind the pointer and not the pointer itself, so a
// registration through one copy shows in the others.
void PluginRegistry::register_plugin(std::shared_ptr<Plugin> plugin) const {
  std::lock_guard lock(shared_->mutex);
  shared_->plugins.push_back(std::move(plugin));
  // Stored after the append and still under the lock, so counts are published in order. The
  // release pairs with the acquire in plugin_count(): a caller that reads 2 there finds at least
  // two plugins in a later snapshot.
  shared_->count.store(shared_->plugins.size(), std::memory_order_release);
}

std::vector<std::shared_ptr<Plugin>> PluginRegistry::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  // A copy of the handles, so a chain can run without the lock and its plugins stay alive until it
  // ends.
  return shared_->plugins;
}

void PluginRegistry::for_each_plugin(const std::function<void(const std::shared_ptr<Plugin>&)>& fn) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& plugin : shared_->plugins) fn(plugin);
}

asio::awaitable<std::optional<PluginLlmRequest>> PluginRegistry::run_llm_request(PluginLlmRequest request) const {
  // This is a plain function returning the chain's awaitable, not a coroutine, so the snapshot is
  // taken at the call and not when the result is awaited. Plugins registered after the call are
  // not in this chain. The other chains below work the same way.
  return run_chain(snapshot(), std::move(request),
                   [](Plugin& p, PluginLlmRequest v) { return p.on_llm_request(std::move(v)); });
}

asio::awaitable<std::optional<llm::ChatCompletionResponse>> PluginRegistry::run_llm_response(
    llm::ChatCompletionResponse response) const {
  return run_chain(snapshot(), std::move(response),
                   [](Plugin& p, llm::ChatCompletionResponse v) { return p.on_llm_response(std::move(v)); });
}

asio::awaitable<std::optional<PluginToolCall>> PluginRegistry::run_tool_call(PluginToolCall call) const {
  return run_chain(snapshot(), std::move(call), [](Plugin& p, PluginToolCall v) { return p.on_tool_call(std::move(v)); });
}

asio::awaitable<std::optional<PluginToolResult>> PluginRegistry::run_tool_result(PluginToolResult result) const {
  return run_chain(snapshot(), std::move(result),
                   [](Plugin& p, PluginToolResult v) { return p.on_tool_result(std::move(v)); });
}

asio::awaitable<std::optional<AgentStreamEvent>> PluginRegistry::run_stream_event(AgentStreamEvent event) const {
  // Plugins that do not override on_stream_event hand the event on unchanged, so they never end
  // this chain.
  return run_chain(snapshot(), std::move(event),
                   [](Plugin& p, AgentStreamEvent v) { return p.on_stream_event(std::move(v)); });
}

}  // namespace tryx::react
