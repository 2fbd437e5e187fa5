// An MCP server's tool as an agent tool: registered as "<namespace>/<tool>", offered to the model with the
// server's input schema, run by one "tools/call" over the client that all tools of the server share. The schema
// and the results reach the model with their numbers as the server wrote them.
#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"
#include "mcp/client.hpp"
#include "react/tool.hpp"

namespace tryx::mcp {

class McpToolAdapter final : public react::Tool {
 public:
  McpToolAdapter(std::string name, std::string tool_name, std::string description, WrittenJson input_schema,
                 std::shared_ptr<McpClient> client);

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  // Blocks the calling thread (the engine calls it on the user-code pool) while the call runs as a task on
  // the shared runtime. A server found gone by an earlier call is restarted first; a call that fails (the
  // server died, the time limit passed, the tool reported an error) fails with the McpError's display text.
  react::ToolResult execute(const JsonValue& args) const override;
  // The same; a stop request abandons the call.
  react::ToolResult execute_stoppable(const JsonValue& args, std::stop_token stop) const override;
  // The same, the server sent the arguments' numbers as written (what a run and a peer call).
  react::ToolResult execute_written(const react::ToolArguments& args, std::stop_token stop) const override;
  // The server's input schema, so that the model knows the arguments; an empty object when it gave none.
  JsonValue parameters() const override;
  // The same, with its numbers as the server wrote them: what the model is offered.
  WrittenJson written_parameters() const override;

  const std::string& tool_name() const noexcept { return tool_name_; }
  const std::shared_ptr<McpClient>& client() const noexcept { return client_; }

 private:
  const std::string name_;
  const std::string tool_name_;
  const std::string description_;
  const WrittenJson input_schema_;
  const std::shared_ptr<McpClient> client_;
};

}  // namespace tryx::mcp
