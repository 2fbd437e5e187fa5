// A tool call that arrives over the bus: the tool found by its registered name, or by the part of it after its
// last "/" when that names one tool alone, then the same sequence as a tool call in a run (plugins and hooks
// around the tool), with the tool itself on the pool for user code.
#include <functional>
#include <optional>
#include <string_view>

#include "common/runtime.hpp"
#include "react/engine_steps.hpp"
#include "react/tool_registry.hpp"
#include "rpc/requests.hpp"

namespace tryx::rpc {
namespace {

// The part of a registered name after its last "/": "add" for "math/add", the whole name when it has none.
std::string_view short_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The registered name a peer's name stands for: the name itself when a tool is registered under it, otherwise
// the one registered name whose part after its last "/" it is ("add" for "math/add"). Two such names, or none,
// give none. The local lookup takes an asynchronous tool by any end of its name instead, which would let a peer
// run a tool it did not name ("d" reaching "add", an empty name the first tool of all).
std::optional<std::string> registered_name(const react::ToolRegistry& registry, const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (registry.async_tools().contains(name) || registry.sync_tools().contains(name)) return name;
  std::optional<std::string> found;
  bool ambiguous = false;
  auto consider = [&](const std::string& key) {
    if (short_name(key) != name || key == found) return;  // one name in both tables: found as by that name
    if (found) ambiguous = true;
    found = key;
  };
  for (const auto& entry : registry.async_tools()) consider(entry.first);
  for (const auto& entry : registry.sync_tools()) consider(entry.first);
  if (ambiguous) return std::nullopt;
  return found;
}

// A registry holding only the tool registered under exactly `name` (the asynchronous one when both kinds are).
std::shared_ptr<react::ToolRegistry> named_tool(const react::ToolRegistry& registry, const std::string& name) {
  auto named = std::make_shared<react::ToolRegistry>();
  if (auto found = registry.async_tools().find(name); found != registry.async_tools().end()) {
    (void)named->insert_async(found->second);
  } else if (auto found = registry.sync_tools().find(name); found != registry.sync_tools().end()) {
    (void)named->insert(found->second);
  }
  return named;
}

// The tool on the pool for user code: it may block (a synchronous tool runs on the calling thread). A failure
// reads as the ToolError's display text.
asio::awaitable<react::ToolCallOutcome> execute_for_peer(std::shared_ptr<react::ToolRegistry> registry,
                                                         std::string name, react::ToolArguments args) {
  // A named job (the co_await rule in common/runtime.hpp).
  std::function<react::ToolResult()> job = [registry, name, args] {
    return react::execute_tool_blocking(*registry, name, args);
  };
  auto running = run_user_code(std::move(job));
  react::ToolResult executed = co_await std::move(running);
  if (!executed) co_return fail(executed.error().display());
  co_return std::move(executed).value();
}

}  // namespace

asio::awaitable<Result<react::ToolOutput, std::string>> call_tool_for_peer(const agent::Agent& agent, std::string name,
                                                                            react::ToolArguments args) {
  // The served copy's registry is never changed while shared, and holds only the tools peers may run.
  std::optional<std::string> registered;
  if (agent.tool_registry) registered = registered_name(*agent.tool_registry, name);
  if (!registered) co_return fail(react::ToolError::not_found(name).display());
  // Tools read their arguments by name; JSON text given as a string would reach a Python tool as a str.
  if (!args.value().is_object()) {
    co_return fail(react::ToolError::invalid_input(std::string("args must be a JSON object, not a JSON ") +
                                                   args.value().type_name())
                       .display());
  }
  // From here on the tool goes by its registered name, for the plugins and hooks too.
  name = std::move(*registered);
  std::shared_ptr<react::ToolRegistry> registry = named_tool(*agent.tool_registry, name);

  const react::AgentHooks parties{agent.config.name, agent.hooks, agent.plugins};
  react::ToolCallExecute execute = [&registry, &name](const react::ToolArguments& call_args) {
    return execute_for_peer(registry, name, call_args);
  };
  // A plugin's failure reaches the peer as the plugin's own text.
  auto calling = react::run_tool_call(parties, name, args, execute, "");
  auto called = co_await std::move(calling);
  if (!called) co_return fail(called.error().display());
  // A peer is sent the result inside the response's JSON, with its numbers as the tool wrote them.
  react::ToolCallOutcome outcome = std::move(called).value();
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return std::move(outcome).value();
}

}  // namespace tryx::rpc
