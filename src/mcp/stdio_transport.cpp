// The stdio transport over its current connection.
#include "mcp/stdio_transport.hpp"

#include <utility>

namespace tryx::mcp {

// Keeps one current connection behind a mutex and replaces it on reconnect. Requests and
// notifications take a shared pointer to it under the lock and use it unlocked, so a slow exchange
// holds up neither a reconnect nor other requests. Destruction closes whichever connection is
// current.
Result<std::shared_ptr<StdioTransport>, McpError> StdioTransport::spawn(StdioCommand command) {
  auto connection = StdioConnection::start(command);
  if (!connection) return fail(std::move(connection.error()));
  return std::make_shared<StdioTransport>(std::move(command), std::move(connection).value());
}

StdioTransport::~StdioTransport() {
  if (connection_) connection_->close();
}

// Compares the process stamp alone and leaves mutex_ untouched, as a forked copy may have
// inherited it locked.
std::optional<McpError> StdioTransport::refusal_here() const {
  if (made_.made_here()) return std::nullopt;
  return forked_copy_error();
}

std::shared_ptr<StdioConnection> StdioTransport::current() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

pid_t StdioTransport::pid() const { return current()->pid(); }

asio::awaitable<Result<JsonRpcResponse, McpError>> StdioTransport::exchange(std::uint64_t id, std::string method,
                                                                            std::optional<WrittenJson> params,
                                                                            std::chrono::milliseconds timeout) {
  auto connection = current();
  co_return co_await connection->exchange(id, method, request_text(id, method, params), timeout);
}

asio::awaitable<Result<void, McpError>> StdioTransport::notify(JsonValue message) {
  co_return current()->send(to_json_text(message));
}

asio::awaitable<Result<void, McpError>> StdioTransport::reconnect() {
  // The new child starts before the old one is touched, so a failed start leaves the current
  // connection in place.
  auto fresh = StdioConnection::start(command_);
  if (!fresh) co_return fail(std::move(fresh.error()));
  std::shared_ptr<StdioConnection> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(connection_, std::move(fresh).value());
  }
  // Closed after the lock is released, because the child's grace period would otherwise block
  // current().
  old->close();
  co_return Result<void, McpError>{};
}

}  // namespace tryx::mcp
