// A tool call that arrives over the bus: the tool found by its exact name, the same plugins and hooks as a
// tool call in a run, and the tool itself on the pool for user code.
#include <functional>

#include "common/runtime.hpp"
#include "react/engine_steps.hpp"
#include "react/tool_registry.hpp"
#include "rpc/requests.hpp"

namespace tryx::rpc {
namespace {

// A registry holding only the tool registered under exactly `name` (the asynchronous one when both kinds
// are), or none. The local lookup also takes an asynchronous tool by the end of its name, which would let a
// peer run a tool it did not name ("d" reaching "add", an empty name the first tool of all).
std::shared_ptr<react::ToolRegistry> named_tool(const react::ToolRegistry& registry, const std::string& name) {
  if (name.empty()) return nullptr;
  auto named = std::make_shared<react::ToolRegistry>();
  if (auto found = registry.async_tools().find(name); found != registry.async_tools().end()) {
    (void)named->insert_async(found->second);
  } else if (auto found = registry.sync_tools().find(name); found != registry.sync_tools().end()) {
    (void)named->insert(found->second);
  } else {
    return nullptr;
  }
  return named;
}

}  // namespace

asio::awaitable<Result<JsonValue, std::string>> call_tool_for_peer(const agent::Agent& agent, std::string name,
                                                                   JsonValue args) {
  // The served copy's registry is never changed while shared, and holds only the tools peers may run.
  std::shared_ptr<react::ToolRegistry> registry;
  if (agent.tool_registry) registry = named_tool(*agent.tool_registry, name);
  if (!registry) co_return fail(react::ToolError::not_found(name).display());

  // Every operation and job is made before its co_await (the co_await rule in common/runtime.hpp).
  auto plugging = react::run_tool_call_plugins(agent.plugins, name, args);
  co_await std::move(plugging);
  react::HookContext before_context =
      react::hook_context(agent.config.name, "tool_name", name, "tool_args", to_json_text(args));
  auto asking = agent.hooks->trigger(react::HookEvent::BeforeToolCall, std::move(before_context));
  auto before = co_await std::move(asking);
  if (auto stop = react::stop_for(before, "before_tool_call aborted")) co_return fail(stop->display());

  std::function<react::ToolResult()> job = [registry, name, args] {
    return react::execute_tool_blocking(*registry, name, args);
  };
  auto running = run_user_code(std::move(job));
  react::ToolResult executed = co_await std::move(running);
  Result<JsonValue, std::string> outcome = executed ? Result<JsonValue, std::string>(std::move(executed).value())
                                                    : fail(executed.error().display());

  react::HookContext after_context =
      react::hook_context(agent.config.name, "tool_name", name, "tool_result",
                          outcome ? to_json_text(*outcome) : std::string());
  if (agent.plugins.plugin_count() > 0) {
    react::PluginToolResult seen = outcome ? react::PluginToolResult{true, *outcome, std::nullopt, {}}
                                           : react::PluginToolResult{false, JsonValue(), outcome.error(), {}};
    auto plugging = agent.plugins.run_tool_result(std::move(seen));
    auto plugged = co_await std::move(plugging);
    if (plugged) {
      outcome = plugged->success ? Result<JsonValue, std::string>(std::move(plugged->result))
                                 : fail(plugged->error.value_or("Plugin error"));
    }
  }
  auto telling = agent.hooks->trigger(react::HookEvent::AfterToolCall, std::move(after_context));
  auto after = co_await std::move(telling);
  if (auto stop = react::stop_for(after, "after_tool_call aborted")) co_return fail(stop->display());
  co_return outcome;
}

}  // namespace tryx::rpc
