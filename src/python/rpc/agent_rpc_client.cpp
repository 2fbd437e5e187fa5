// AgentRpcClient: runs a task on a served agent, lists its tools, calls one of them.
#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/rpc/rpc.hpp"

namespace tryx::python {
namespace {

// Sends the request on the runtime and resolves to the response's result as a Python value.
PyObject* send_request(const AgentRpcClient& self, rpc::AgentRpcRequest request) {
  return spawn_awaitable([client = self.client, request = std::move(request)]() -> asio::awaitable<AwaitableResult> {
    auto calling = client->call(request);
    auto result = co_await std::move(calling);
    if (!result) co_return fail(core_error(result.error()));
    co_return AwaitableValue(ObjectBuilder([value = std::move(result).value()] { return json_value_to_py(value); }));
  });
}

PyObject* rpc_client_call(const AgentRpcClient& self, std::string tool_name, std::string args_json) {
  // Read before anything is sent, so that a malformed text raises at the call.
  auto args = parse_json(args_json);
  if (!args) return raise(value_error(args.error().display()));
  return send_request(self, {std::string(rpc::kToolCall), std::nullopt, std::move(tool_name), std::move(args).value()});
}

PyObject* rpc_client_list(const AgentRpcClient& self) {
  return send_request(self, {std::string(rpc::kToolList), std::nullopt, std::nullopt, std::nullopt});
}

PyObject* rpc_client_llm_run(const AgentRpcClient& self, std::string task) {
  return send_request(self, {std::string(rpc::kLlmRun), std::move(task), std::nullopt, std::nullopt});
}

std::string rpc_client_endpoint(const AgentRpcClient& self) { return self.client->endpoint(); }

ClassSpec agent_rpc_client_spec() {
  ClassSpec spec = class_spec<AgentRpcClient>("AgentRpcClient");
  spec.methods = {
      method<&rpc_client_call>("call", {"tool_name", "args_json"}),
      method<&rpc_client_list>("list"),
      method<&rpc_client_llm_run>("llm_run", {"task"}),
      method<&rpc_client_endpoint>("endpoint"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(AgentRpcClient, agent_rpc_client_spec);

}  // namespace tryx::python
