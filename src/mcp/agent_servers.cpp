// Connecting an agent's MCP server and registering its tools.
#include "mcp/agent_servers.hpp"

#include <utility>

#include "logging/log.hpp"

namespace tryx::mcp {

// Server traffic and agent changes are kept apart: this coroutine awaits the server and returns
// adapters without touching an agent, and the plain function below adds them without awaiting.
asio::awaitable<Result<std::vector<std::shared_ptr<McpToolAdapter>>, McpError>> connect_server_tools(
    std::shared_ptr<McpClient> client, std::string name_space) {
  auto initialized = co_await client->initialize();
  if (!initialized) co_return fail(std::move(initialized.error()));
  auto tools = co_await client->list_tools();
  // The handshake stays done after a failed listing, so a second call with the same client fails
  // with "Already initialized".
  if (!tools) co_return fail(std::move(tools.error()));
  std::vector<std::shared_ptr<McpToolAdapter>> adapters;
  adapters.reserve(tools->size());
  for (auto& tool : *tools) {
    // Namespace "fs" and tool "read" give "fs/read", with the bare "read" passed beside it.
    adapters.push_back(std::make_shared<McpToolAdapter>(name_space + "/" + tool.name, tool.name,
                                                        std::move(tool.description), std::move(tool.input_schema),
                                                        client));
  }
  co_return adapters;
}

void register_tools_or_warn(agent::Agent& agent, std::vector<std::shared_ptr<McpToolAdapter>> tools) {
  for (auto& tool : tools) {
    // A refusal does not end the loop: the tools after it are still registered.
    auto registered = agent::register_tool(agent, std::move(tool));
    if (!registered) TRYX_WARN("agent::agent::agentic", "Failed to register tool: {}", registered.error().display());
  }
}

}  // namespace tryx::mcp
