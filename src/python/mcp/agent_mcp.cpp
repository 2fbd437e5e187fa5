// The Agent's MCP methods: attaching an MCP server's tools, and listing the tools taken over from servers.
#include <string>
#include <utility>
#include <vector>

#include "mcp/agent_servers.hpp"
#include "python/agent/agent.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/locked_step.hpp"
#include "python/mcp/mcp_client.hpp"

namespace tryx::python {
namespace {

// Connects, lists the server's tools and registers them under the agent's lock; a client that ends up
// with no registered tool is released here, and a stdio child with it.
asio::awaitable<Result<void, ErrorValue>> attach_server(std::shared_ptr<AgentHandle> handle,
                                                        std::shared_ptr<mcp::McpClient> client,
                                                        std::string name_space) {
  auto tools = co_await mcp::connect_server_tools(std::move(client), std::move(name_space));
  if (!tools) co_return fail(core_error(tools.error()));
  std::lock_guard lock(handle->mutex);
  mcp::register_tools_or_warn(*handle->value, std::move(tools).value());
  co_return Result<void, ErrorValue>{};
}

PyObject* agent_add_mcp_server(const Agent& self, std::string name_space, std::string command,
                               std::vector<std::string> args, std::optional<float> timeout_secs) {
  auto options = client_options(timeout_secs);
  if (!options) return raise(options.error());
  return spawn_awaitable([handle = self.handle, name_space = std::move(name_space),
                          command = mcp::StdioCommand{std::move(command), std::move(args)},
                          options = *options]() mutable -> asio::awaitable<Result<void, ErrorValue>> {
    {
      // The server never sees the agent's own API key in its environment.
      std::lock_guard lock(handle->mutex);
      command.secrets = {handle->value->config.api_key};
    }
    // Made before its co_await (the co_await rule in common/runtime.hpp).
    auto spawning = spawn_stdio_client(std::move(command), options);
    auto client = co_await std::move(spawning);
    if (!client) co_return fail(core_error(client.error()));
    co_return co_await attach_server(std::move(handle), std::move(client).value(), std::move(name_space));
  });
}

PyObject* agent_add_mcp_server_http(const Agent& self, std::string name_space, std::string url,
                                    std::optional<float> timeout_secs) {
  auto options = client_options(timeout_secs);
  if (!options) return raise(options.error());
  return spawn_awaitable([handle = self.handle, name_space = std::move(name_space),
                          client = mcp::McpClient::connect_http(std::move(url), *options)]() mutable
                         -> asio::awaitable<Result<void, ErrorValue>> {
    co_return co_await attach_server(std::move(handle), std::move(client), std::move(name_space));
  });
}

// The agent's synchronous tools whose names pass `keep`, as {"description", "name"} objects, built under
// the agent's lock (the Python objects are made after it is released).
template <class Keep>
JsonValue mcp_tool_entries(AgentHandle& handle, Keep keep) {
  JsonValue entries = JsonValue::array();
  std::lock_guard lock(handle.mutex);
  if (const auto& registry = handle.value->tool_registry) {
    for (const auto& [name, tool] : registry->sync_tools()) {
      if (keep(name)) entries.push_back(JsonValue{{"description", tool->description()}, {"name", name}});
    }
  }
  return entries;
}

PyObject* agent_list_mcp_tools(const Agent& self) {
  return spawn_awaitable([handle = self.handle]() -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    auto has_slash = [](const std::string& name) { return name.find('/') != std::string::npos; };
    co_return json_result(mcp_tool_entries(*handle, has_slash));
  });
}

PyObject* agent_list_mcp_resources(const Agent& self, std::string name_space) {
  return spawn_awaitable([handle = self.handle,
                          prefix = name_space + "/"]() -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    auto in_namespace = [&prefix](const std::string& name) { return name.starts_with(prefix); };
    co_return json_result(mcp_tool_entries(*handle, in_namespace));
  });
}

std::vector<std::string> agent_list_mcp_prompts(const Agent& self) {
  AgentHandle& handle = *self.handle;
  return locked_step(
      [&handle] {
        std::vector<std::string> names;
        if (const auto& registry = handle.value->tool_registry) {
          for (const auto& [name, tool] : registry->sync_tools()) {
            if (name.find('/') != std::string::npos) names.push_back(name);
          }
        }
        return names;
      },
      handle.mutex);
}

}  // namespace

std::vector<MethodEntry> agent_mcp_methods() {
  return {
      method<&agent_add_mcp_server>("add_mcp_server", {"namespace", "command", "args", optional("timeout_secs")}),
      method<&agent_add_mcp_server_http>("add_mcp_server_http", {"namespace", "url", optional("timeout_secs")}),
      method<&agent_list_mcp_tools>("list_mcp_tools"),
      method<&agent_list_mcp_resources>("list_mcp_resources", {"namespace"}),
      method<&agent_list_mcp_prompts>("list_mcp_prompts"),
  };
}

}  // namespace tryx::python
