// The stdio transport: an MCP server run as a child process, one JSON message per line on its stdin and
// stdout. A reconnect starts a fresh child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "common/process_stamp.hpp"
#include "mcp/stdio_connection.hpp"
#include "mcp/transport.hpp"

namespace tryx::mcp {

class StdioTransport final : public Transport {
 public:
  // Starts the child; fails with Transport(Process(<system text>)) when it cannot be started.
  static Result<std::shared_ptr<StdioTransport>, McpError> spawn(StdioCommand command);
  // Ends the current child (stdin closed, a short grace, then its process group killed).
  ~StdioTransport() override;

  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string method,
                                                              std::optional<WrittenJson> params,
                                                              std::chrono::milliseconds timeout) override;
  asio::awaitable<Result<void, McpError>> notify(JsonValue message) override;
  asio::awaitable<Result<void, McpError>> reconnect() override;
  // forked_copy_error in a copy forked from the process that started the transport.
  std::optional<McpError> refusal_here() const override;

  // The running child's process id.
  pid_t pid() const;

  StdioTransport(StdioCommand command, std::shared_ptr<StdioConnection> connection)
      : command_(std::move(command)), connection_(std::move(connection)) {}

 private:
  std::shared_ptr<StdioConnection> current() const;

  const StdioCommand command_;
  // Every server of the transport is a child of the process that made it.
  const ProcessStamp made_;
  mutable std::mutex mutex_;
  std::shared_ptr<StdioConnection> connection_;
};

}  // namespace tryx::mcp
