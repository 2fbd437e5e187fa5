// AgentRpcClient: runs a task on a served agent, lists its tools, calls one of them.
#include <string>
#include <utility>

#include "common/written_json_read.hpp"
#include "python/frame/written_json_py.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/rpc/rpc.hpp"

namespace tryx::python {
namespace {

// Sends the request from the caller's thread and resolves to the response's result as a Python value (what
// json.loads gives of it, numbers as the server wrote them), completed from the thread the reply arrives on (no
// task waits for it).
PyObject* send_request(const AgentRpcClient& self, const rpc::AgentRpcRequest& request) {
  return callback_awaitable([&self, &request](AwaitableCompletion completion) {
    // A served agent of this process receives the query on this thread: a full channel takes it anyway
    // rather than hold up the caller's event loop.
    zenoh::NoWaitDeliveries no_wait;
    self.client->start_call(request, [completion = std::move(completion)](Result<WrittenJson, react::ToolError> done) {
      if (!done) return completion(fail(core_error(done.error())));
      completion(AwaitableValue(ObjectBuilder([value = std::move(done).value()] { return written_json_to_py(value); })));
    });
  });
}

PyObject* rpc_client_call(const AgentRpcClient& self, std::string tool_name, std::string args_json) {
  // Read before anything is sent, so that a malformed text raises at the call; the text goes as written.
  std::string error;
  auto args = read_written_json(args_json, &error);
  if (!args) return raise(value_error(error));
  return send_request(self, {std::string(rpc::kToolCall), std::nullopt, std::move(tool_name), std::move(*args)});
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
      stored_value_method<&rpc_client_endpoint>("endpoint"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(AgentRpcClient, agent_rpc_client_spec);

}  // namespace tryx::python
