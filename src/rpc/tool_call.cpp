// A tool call that arrives over the bus: the same plugins and hooks as a tool call in a run, the allow-list
// for system tools, and the tool itself on the pool for user code.
#include <algorithm>
#include <functional>

#include "common/runtime.hpp"
#include "react/engine_steps.hpp"
#include "react/tool_registry.hpp"
#include "rpc/requests.hpp"

namespace tryx::rpc {
namespace {

// A system tool (the shell tool) runs commands on the serving machine: over the bus only when named.
std::optional<std::string> refusal_for(const react::ResolvedTool& tool, const ServerOptions& options) {
  if (!tool || tool.category() != "system") return std::nullopt;
  const std::string name(tool.name());
  const auto& allowed = options.allowed_system_tools;
  if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return std::nullopt;
  return "Tool not callable over the bus: '" + name + "' is a system tool and the server's allow-list does not name it";
}

}  // namespace

asio::awaitable<Result<JsonValue, std::string>> call_tool_for_peer(const agent::Agent& agent,
                                                                   const ServerOptions& options, std::string name,
                                                                   JsonValue args) {
  // The served copy's registry is never changed while shared: this handle keeps it as it is now.
  std::shared_ptr<react::ToolRegistry> registry = agent.tool_registry;
  if (!registry) registry = std::make_shared<react::ToolRegistry>();
  if (auto refused = refusal_for(react::resolve_tool(*registry, name), options)) co_return fail(std::move(*refused));

  // Every operation is made before its co_await: GCC 12 may destroy the temporaries of a co_await expression
  // twice.
  auto plugging = react::run_tool_call_plugins(agent.plugins, name, args);
  co_await std::move(plugging);
  react::HookContext before_context =
      react::hook_context(agent.config.name, "tool_name", name, "tool_args", to_json_text(args));
  auto asking = agent.hooks->trigger(react::HookEvent::BeforeToolCall, std::move(before_context));
  auto before = co_await std::move(asking);
  if (auto stop = react::stop_for(before, "before_tool_call aborted")) co_return fail(stop->display());

  // A named job: GCC 12 destroys a closure temporary inside a co_await operand twice.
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
