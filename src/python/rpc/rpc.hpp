// The agent RPC classes, AgentRpcClient and AgentCallableServer, and the Agent methods that make them.
#pragma once

#include <memory>
#include <vector>

#include "bus/bus_error.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/error_value.hpp"
#include "react/errors.hpp"
#include "rpc/server.hpp"
#include "rpc/transport.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::python {

// A client of one served agent; fixed for its life. Releasing it may close the bus session (blocking).
struct AgentRpcClient {
  std::shared_ptr<const rpc::AgentRpcClient> client;
  static constexpr bool frozen = true;
  static constexpr bool release_without_gil = true;
  // Its bus session is the parent's: in a forked copy every call fails as its requests would.
  static std::optional<ErrorValue> refusal_in_forked_copy() {
    return core_error(react::ToolError::failed(bus::BusError::session(zenoh::started_before_fork_error().message).display()));
  }
};

// A serving agent; releasing the object stops the serving (requests already running finish).
struct AgentCallableServer {
  std::shared_ptr<const rpc::AgentServer> server;
  static constexpr bool frozen = true;
  static constexpr bool release_without_gil = true;
  // It serves on the parent's bus session: in a forked copy every call fails.
  static std::optional<ErrorValue> refusal_in_forked_copy() {
    return core_error(bus::BusError::session(zenoh::started_before_fork_error().message));
  }
};

TRYX_DECLARE_CLASS(AgentRpcClient);
TRYX_DECLARE_CLASS(AgentCallableServer);

// The Agent methods of this group: as_callable_server, rpc_client, add_remote_agent_tool, add_python_tool.
std::vector<MethodEntry> agent_rpc_methods();

}  // namespace tryx::python
