// Agent tools that reach over the bus: another agent served on an endpoint, or one tool that a process
// serves under an endpoint; and the agent's registration of either.
//
// They are synchronous tools: execute blocks its thread until the remote call has ended. The call runs on a
// private single-threaded runtime driven by that thread, so it never waits on a runtime it occupies; the
// engine runs it on the user-code pool, and a stop request (a cancelled run) ends the query.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "react/errors.hpp"
#include "react/tool.hpp"
#include "rpc/records.hpp"
#include "rpc/transport.hpp"

namespace tryx::rpc {

// The request a model's arguments ask of a remote agent. "method" (a string) names it; without one, a
// "tool_name" member means "tool/call", a "task" member "llm/run", anything else "tool/list". Failures
// (ToolError::Failed): "method must be one of: llm/run, stream/run, tool/list, tool/call", "missing
// 'task'", "missing 'tool_name'" (for a member given as another kind than text, followed by ": 'task' must be
// text (a JSON string), not a JSON number"). The request carries the slash form of the method, and for
// "tool/call" the "args" member with its numbers as the model wrote them.
Result<AgentRpcRequest, react::ToolError> remote_request_for(const react::ToolArguments& args);

// The JSON schema a remote agent tool offers the model: the members remote_request_for reads, "method" as an
// enum of the four slash forms.
const JsonValue& remote_agent_parameters();

// A tool that reaches over the bus, as one of two kinds:
// - a remote agent (Reach::agent): the arguments choose the request (remote_request_for), and the schema
//   offered to the model names the members read there (remote_agent_parameters); the result is the remote
//   answer's result for "llm/run" ({"text": ...}), "tool/list" and "tool/call", and for "stream/run"
//   {"chunks": [...], "text": ...} folded from the streamed replies, which fails when the stream ends without
//   the run's final event;
// - one tool served by another process (Reach::single_tool): the model's arguments go, unchanged, as a
//   "tool/call" of this tool's name, as the model wrote them, so its schema is an empty object; the result is
//   the remote tool's result.
class RemoteAgentTool final : public react::Tool {
 public:
  enum class Reach { agent, single_tool };

  RemoteAgentTool(std::string name, AgentRpcClient client, Reach reach = Reach::agent)
      : name_(std::move(name)), client_(std::move(client)), reach_(reach) {}

  std::string_view name() const override { return name_; }
  std::string description() const override;
  react::ToolResult execute(const JsonValue& args) const override { return execute_written(args, {}); }
  react::ToolResult execute_stoppable(const JsonValue& args, std::stop_token stop) const override {
    return execute_written(args, std::move(stop));
  }
  react::ToolResult execute_written(const react::ToolArguments& args, std::stop_token stop) const override;
  JsonValue parameters() const override;

  const AgentRpcClient& client() const noexcept { return client_; }

 private:
  std::string name_;
  AgentRpcClient client_;
  Reach reach_;
};

// The endpoint of a tool served under a server endpoint: the server endpoint without one leading "zenoh/",
// then "/" and the tool name ("zenoh/tools" and "add" give "tools/add").
std::string python_tool_endpoint(std::string_view server_endpoint, std::string_view tool_name);

// Registers a RemoteAgentTool for `endpoint` on the agent (under the Python agent's lock). A name the agent
// already has fails as register_tool does.
Result<void, react::ToolExecError> add_remote_agent_tool(agent::Agent& agent, std::string tool_name,
                                                         std::string endpoint, zenoh::Session session,
                                                         std::chrono::milliseconds timeout);
// Registers a RemoteAgentTool that calls the one tool `tool_name` served under `server_endpoint`.
Result<void, react::ToolExecError> add_python_tool(agent::Agent& agent, std::string tool_name,
                                                   std::string_view server_endpoint, zenoh::Session session,
                                                   std::chrono::milliseconds timeout);

}  // namespace tryx::rpc
