// Running an MCP tool call from the engine's synchronous tool interface.
#include "mcp/tool_adapter.hpp"

#include <future>
#include <utility>

#include "common/runtime.hpp"

namespace tryx::mcp {
namespace {

// Bridges a blocking tool call to the coroutine client. The execute variants all end in
// execute_written, which spawns this task and blocks on a future until the task settles the shared
// promise. The task first recovers a client whose connection is lost, then makes the call,
// repeating it at most once. Errors travel through the promise as values and become a failed tool
// result on the calling thread.
asio::awaitable<void> call_task(std::shared_ptr<McpClient> client, std::string tool_name, WrittenJson args,
                                std::shared_ptr<std::promise<Result<WrittenJson, McpError>>> outcome) {
  // An abandoned call still settles the promise, so that the waiting thread never waits for ever.
  struct Settle {
    std::shared_ptr<std::promise<Result<WrittenJson, McpError>>> outcome;
    // Set just before each explicit set_value: a second one from the destructor would throw and
    // terminate the process.
    bool done = false;
    ~Settle() {
      if (!done) outcome->set_value(fail(McpError::protocol("tool call cancelled")));
    }
  } settle{outcome};
  if (client->connection_lost()) {
    auto recovered = co_await client->recover();
    if (!recovered) {
      settle.done = true;
      outcome->set_value(fail(std::move(recovered.error())));
      co_return;
    }
  }
  // Name and arguments are passed without a move here, since the retry below still needs them.
  auto result = co_await client->call_tool(tool_name, args);
  if (!result && result.error().is_session_gone()) {
    // The server had forgotten the session and ran nothing: the call goes once more in a new session.
    auto recovered = co_await client->recover();
    if (recovered) {
      result = co_await client->call_tool(std::move(tool_name), std::move(args));
    } else {
      // The caller then sees why recovery failed instead of the session error.
      result = fail(std::move(recovered.error()));
    }
  }
  settle.done = true;
  outcome->set_value(std::move(result));
}

}  // namespace

McpToolAdapter::McpToolAdapter(std::string name, std::string tool_name, std::string description,
                               WrittenJson input_schema, std::shared_ptr<McpClient> client)
    : name_(std::move(name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      client_(std::move(client)) {}

JsonValue McpToolAdapter::parameters() const {
  // A schema that is not a JSON object, such as null or an array, is replaced by {}.
  if (input_schema_.value().is_object()) return input_schema_.value();
  return JsonValue::object();
}

WrittenJson McpToolAdapter::written_parameters() const {
  if (input_schema_.value().is_object()) return input_schema_;
  return JsonValue::object();
}

react::ToolResult McpToolAdapter::execute(const JsonValue& args) const { return execute_written(args, {}); }

react::ToolResult McpToolAdapter::execute_stoppable(const JsonValue& args, std::stop_token stop) const {
  return execute_written(args, std::move(stop));
}

react::ToolResult McpToolAdapter::execute_written(const react::ToolArguments& args, std::stop_token stop) const {
  auto outcome = std::make_shared<std::promise<Result<WrittenJson, McpError>>>();
  auto future = outcome->get_future();
  TaskHandle task = spawn_task("mcp tool call", call_task(client_, tool_name_, args, outcome));
  // If stop was already requested, the callback runs right here and cancels the task at once.
  // Cancelling does not end the wait below by itself; the promise still has to be settled, by
  // Settle if the coroutine is destroyed early.
  std::stop_callback abandon(stop, [task] { task.cancel(); });
  Result<WrittenJson, McpError> result = future.get();
  if (!result) return fail(react::ToolError::failed(result.error().display()));
  return std::move(result).value();
}

}  // namespace tryx::mcp
