// AgentCallableServer: an agent served on the bus for as long as the object lives.
#include <string>

#include "python/frame/frame.hpp"
#include "python/rpc/rpc.hpp"

namespace tryx::python {
namespace {

std::string server_endpoint(const AgentCallableServer& self) { return self.server->endpoint(); }

// Every object is serving: it is made only once its server has started, and serving stops with it.
bool server_is_started(const AgentCallableServer&) { return true; }

ClassSpec agent_callable_server_spec() {
  ClassSpec spec = class_spec<AgentCallableServer>("AgentCallableServer");
  spec.methods = {
      stored_value_method<&server_endpoint>("endpoint"),
      method<&server_is_started>("is_started"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(AgentCallableServer, agent_callable_server_spec);

}  // namespace tryx::python
