// Plugins: objects that see, and may replace, the requests, responses, tool calls, tool results and stream
// events of an agent's runs; the registry runs them as a chain.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/fork_aware_mutex.hpp"
#include "common/json.hpp"
#include "llm/provider.hpp"
#include "llm/wire.hpp"
#include "react/agent_error.hpp"
#include "react/tool.hpp"

namespace tryx::react {

using PluginData = std::unordered_map<std::string, std::string>;

struct PluginLlmRequest {
  std::string model;
  std::string input;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> top_k;
  PluginData data;
};

struct PluginToolCall {
  std::optional<std::string> id;
  std::string name;
  ToolArguments args;  // shown to a plugin as compact text with the numbers as written
  PluginData data;
};

struct PluginToolResult {
  bool success = false;
  ToolOutput result;  // its text, when the tool wrote one, is what the plugin is shown
  std::optional<std::string> error;
  PluginData data;
};

// The six request fields copied, with an empty data map.
PluginLlmRequest build_plugin_llm_request(const llm::LlmRequest& request);

// A plugin, held by shared handles and called from any runtime thread. Each operation answers the value
// (changed or not), or nothing to decline, which ends the chain.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;
  virtual asio::awaitable<std::optional<PluginLlmRequest>> on_llm_request(PluginLlmRequest request) = 0;
  virtual asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(
      llm::ChatCompletionResponse response) = 0;
  virtual asio::awaitable<std::optional<PluginToolCall>> on_tool_call(PluginToolCall call) = 0;
  virtual asio::awaitable<std::optional<PluginToolResult>> on_tool_result(PluginToolResult result) = 0;
  // Passes the event through unchanged unless a plugin supplies its own.
  virtual asio::awaitable<std::optional<AgentStreamEvent>> on_stream_event(AgentStreamEvent event);
};

// The agent's plugins in registration order. Copies share the list and the count, so the agent, its
// per-call copies and their engines all see one set of plugins. No plugin runs under the list's mutex.
class PluginRegistry {
 public:
  PluginRegistry();

  // Appends the plugin, then publishes the new length in the count; a plugin registered twice runs twice.
  void register_plugin(std::shared_ptr<Plugin> plugin) const;
  std::vector<std::shared_ptr<Plugin>> snapshot() const;
  // Calls `fn` with every registered plugin, under the list's lock: `fn` must not call back into the registry.
  void for_each_plugin(const std::function<void(const std::shared_ptr<Plugin>&)>& fn) const;
  // How many registry values share this list (the agent, its per-call copies, their engines).
  long sharers() const noexcept { return shared_.use_count(); }
  // Read without the lock; callers skip the chains when it is 0.
  std::size_t plugin_count() const noexcept { return shared_->count.load(std::memory_order_acquire); }
  // True in a forked copy when a thread of the parent's held the list's lock at the fork (see ForkAwareMutex).
  bool held_at_fork() const noexcept { return shared_->mutex.abandoned(); }

  // Each chain hands the value through the plugins in order; nothing from one plugin ends it with nothing.
  asio::awaitable<std::optional<PluginLlmRequest>> run_llm_request(PluginLlmRequest request) const;
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> run_llm_response(
      llm::ChatCompletionResponse response) const;
  asio::awaitable<std::optional<PluginToolCall>> run_tool_call(PluginToolCall call) const;
  asio::awaitable<std::optional<PluginToolResult>> run_tool_result(PluginToolResult result) const;
  asio::awaitable<std::optional<AgentStreamEvent>> run_stream_event(AgentStreamEvent event) const;

 private:
  friend struct testing::PartLocks;
  struct Shared {
    ForkAwareMutex mutex;
    std::vector<std::shared_ptr<Plugin>> plugins;
    std::atomic<std::size_t> count{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tryx::react
