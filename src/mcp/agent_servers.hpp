// An agent's MCP servers: connecting one, making an agent tool of each of its tools, and registering them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/agent.hpp"
#include "common/result.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_adapter.hpp"

namespace tryx::mcp {

// Runs the handshake and lists the tools; one adapter per tool, named "<namespace>/<tool>" (the namespace
// verbatim), in the server's order. The adapters share `client`; when there are none, nothing holds it.
asio::awaitable<Result<std::vector<std::shared_ptr<McpToolAdapter>>, McpError>> connect_server_tools(
    std::shared_ptr<McpClient> client, std::string name_space);

// Registers each adapter under the agent's lock (held by the caller); a name already taken leaves the
// earlier tool in place and logs a warning "Failed to register tool: <refusal>" (target
// agent::agent::agentic).
void register_tools_or_warn(agent::Agent& agent, std::vector<std::shared_ptr<McpToolAdapter>> tools);

}  // namespace tryx::mcp
