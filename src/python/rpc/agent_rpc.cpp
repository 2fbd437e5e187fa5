// The Agent's RPC methods: serving the agent on the bus, a client of a served agent, and remote tools.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/session.hpp"
#include "python/agent/agent.hpp"
#include "python/bus/bus.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/rpc/rpc.hpp"
#include "rpc/remote_tool.hpp"

namespace tryx::python {
namespace {

using Registered = Result<void, ErrorValue>;

// The time a call made on this agent's behalf waits for its answer, from the agent's own run limits.
std::chrono::milliseconds call_timeout(AgentHandle& handle) {
  // The lock covers the read of the config, and the duration leaves by value, so a caller holds
  // nothing of the handle afterwards. The lock is taken here, so call this without holding the
  // handle's mutex.
  std::lock_guard lock(handle.mutex);
  return rpc::call_timeout_for(handle.value->config);
}

// Checks its arguments at the call and leaves the rest to the awaitable: get the session, fork the
// agent, start the server, wrap it for Python.
PyObject* agent_as_callable_server(const Agent& self, std::string endpoint, Ref<Bus> bus,
                                   std::optional<std::vector<std::string>> allow_system_tools,
                                   std::optional<std::uint64_t> max_in_flight) {
  rpc::ServerOptions options;
  // None keeps the default of ServerOptions, while an empty list is passed on as an empty list.
  if (allow_system_tools) options.allowed_system_tools = std::move(*allow_system_tools);
  if (max_in_flight) {
    // Zero raises at the call itself, before an awaitable exists or the bus is touched; 1 is the
    // smallest value passed on, and None keeps the default.
    if (*max_in_flight == 0) return raise(value_error("max_in_flight must be at least 1"));
    options.max_in_flight = static_cast<std::size_t>(*max_in_flight);
  }
  // The coroutine outlives this call, so it captures the agent's handle and the bus state, not the
  // references to the Python-side values. The strings and options are moved out again below, so
  // the body can run only once.
  return spawn_awaitable([handle = self.handle, state = bus->state, endpoint = std::move(endpoint),
                          options = std::move(options)]() mutable -> asio::awaitable<AwaitableResult> {
    auto sharing = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(sharing);
    std::shared_ptr<agent::Agent> copy;
    {
      // The session is awaited before this lock, so the coroutine never suspends while holding it.
      // The server gets the fork, not the handle's own agent, and the fork reflects the agent as
      // it stands once the session has arrived.
      std::lock_guard lock(handle->mutex);
      copy = agent::fork_agent(*handle->value);
    }
    auto started = rpc::AgentServer::start(std::move(endpoint), std::move(session), std::move(copy), std::move(options));
    if (!started) co_return fail(core_error(started.error()));
    std::shared_ptr<const rpc::AgentServer> server = std::move(started).value();
    // The Python object is made inside the builder, not in the coroutine body; until then the
    // closure owns the started server.
    co_return AwaitableValue(ObjectBuilder([server = std::move(server)]() mutable {
      return new_object<AgentCallableServer>(AgentCallableServer{std::move(server)});
    }));
  });
}

PyObject* agent_rpc_client(const Agent& self, std::string endpoint, Ref<Bus> bus) {
  return spawn_awaitable([handle = self.handle, state = bus->state,
                          endpoint = std::move(endpoint)]() mutable -> asio::awaitable<ObjectBuilder> {
    auto sharing = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(sharing);
    // The timeout is read once, after the session has arrived, and handed over as a plain
    // duration: a config changed while the session was awaited still counts, a later change does
    // not reach this argument.
    auto client = std::make_shared<const rpc::AgentRpcClient>(std::move(endpoint), std::move(session),
                                                              call_timeout(*handle));
    co_return ObjectBuilder([client = std::move(client)]() mutable {
      return new_object<AgentRpcClient>(AgentRpcClient{std::move(client)});
    });
  });
}

// Registration shared by the two tool methods: the bus lock only while its session is copied, then the agent
// lock for the registration.
template <class Register>
PyObject* register_remote(const Agent& self, const Bus& bus, Register register_tool) {
  // The caller supplies only the registering step, called as register_tool(agent, session,
  // timeout), whose result must test false on failure and then offer error(). Session, timeout and
  // locking are handled here for both tools.
  return spawn_awaitable([handle = self.handle, state = bus.state,
                          register_tool = std::move(register_tool)]() mutable -> asio::awaitable<Registered> {
    auto sharing = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(sharing);
    // Must come before the lock below: call_timeout takes the same mutex, so calling it afterwards
    // would lock it twice on one thread.
    const auto timeout = call_timeout(*handle);
    // Held until the coroutine returns. Nothing is awaited from here on, and register_tool runs
    // under the lock, so it must not lock this handle itself.
    std::lock_guard lock(handle->mutex);
    auto registered = register_tool(*handle->value, std::move(session), timeout);
    if (!registered) co_return fail(core_error(registered.error()));
    co_return Registered{};
  });
}

PyObject* agent_add_remote_agent_tool(const Agent& self, std::string tool_name, std::string endpoint, Ref<Bus> bus) {
  return register_remote(self, *bus, [tool_name = std::move(tool_name), endpoint = std::move(endpoint)](
                                         agent::Agent& agent, zenoh::Session session, std::chrono::milliseconds timeout) {
    return rpc::add_remote_agent_tool(agent, tool_name, endpoint, std::move(session), timeout);
  });
}

// Takes the same path as agent_add_remote_agent_tool and differs only in the rpc function that
// does the registering.
PyObject* agent_add_python_tool(const Agent& self, std::string tool_name, std::string server_endpoint, Ref<Bus> bus) {
  return register_remote(self, *bus, [tool_name = std::move(tool_name), server_endpoint = std::move(server_endpoint)](
                                         agent::Agent& agent, zenoh::Session session, std::chrono::milliseconds timeout) {
    return rpc::add_python_tool(agent, tool_name, server_endpoint, std::move(session), timeout);
  });
}

}  // namespace

std::vector<MethodEntry> agent_rpc_methods() {
  // The names follow the order of the C++ parameters after self, and the entries marked optional
  // are the std::optional ones; change both sides together.
  return {
      method<&agent_as_callable_server>("as_callable_server",
                                        {"endpoint", "bus", optional("allow_system_tools"), optional("max_in_flight")}),
      method<&agent_rpc_client>("rpc_client", {"endpoint", "bus"}),
      method<&agent_add_remote_agent_tool>("add_remote_agent_tool", {"tool_name", "endpoint", "bus"}),
      method<&agent_add_python_tool>("add_python_tool", {"tool_name", "server_endpoint", "bus"}),
  };
}

}  // namespace tryx::python
