// Default streaming failure and the error flattening of the two adapters.
#include "react/tool.hpp"

namespace tryx::react {
namespace {

// Forwards calls to wrapped tools and rewrites their failures as ToolError::failed carrying the
// display text, while successes pass unchanged. The asynchronous defaults here fall back to
// execute or report that streaming is missing.
ToolResult flatten(ToolResult result) {
  if (result) return result;
  return fail(ToolError::failed(result.error().display()));
}

}  // namespace

asio::awaitable<ToolResult> AsyncTool::execute_written(const ToolArguments& args) const {
  co_return co_await execute(args.value());
}

asio::awaitable<ToolResult> AsyncTool::execute_stream() const {
  co_return fail(ToolError::failed("Streaming not supported"));
}

ToolResult SyncToolAdapter::execute(const JsonValue& args) const { return flatten(tool_->execute(args)); }

// Each entry point forwards to its namesake, so the wrapped tool's own override runs; the
// inherited default would drop the token.
ToolResult SyncToolAdapter::execute_stoppable(const JsonValue& args, std::stop_token stop) const {
  return flatten(tool_->execute_stoppable(args, std::move(stop)));
}

ToolResult SyncToolAdapter::execute_written(const ToolArguments& args, std::stop_token stop) const {
  return flatten(tool_->execute_written(args, std::move(stop)));
}

asio::awaitable<ToolResult> AsyncToolAdapter::execute(const JsonValue& args) const {
  co_return flatten(co_await tool_->execute(args));
}

// Forwarded separately to keep the arguments' written text, which the default would reduce to a
// value.
asio::awaitable<ToolResult> AsyncToolAdapter::execute_written(const ToolArguments& args) const {
  co_return flatten(co_await tool_->execute_written(args));
}

}  // namespace tryx::react
