// The agent RPC classes, AgentRpcClient and AgentCallableServer, and the Agent methods that make them.
#pragma once

#include <memory>
#include <vector>

#include "python/frame/classes.hpp"
#include "rpc/server.hpp"
#include "rpc/transport.hpp"

namespace tryx::python {

// A client of one served agent; fixed for its life. Releasing it may close the bus session (blocking).
struct AgentRpcClient {
  std::shared_ptr<const rpc::AgentRpcClient> client;
  static constexpr bool frozen = true;
  static constexpr bool release_without_gil = true;
};

// A serving agent; releasing the object stops the serving (requests already running finish).
struct AgentCallableServer {
  std::shared_ptr<const rpc::AgentServer> server;
  static constexpr bool frozen = true;
  static constexpr bool release_without_gil = true;
};

TRYX_DECLARE_CLASS(AgentRpcClient);
TRYX_DECLARE_CLASS(AgentCallableServer);

// The Agent methods of this group: as_callable_server, rpc_client, add_remote_agent_tool, add_python_tool.
std::vector<MethodEntry> agent_rpc_methods();

}  // namespace tryx::python
