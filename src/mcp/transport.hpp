// What the client session needs of a transport: one request and its reply, a notification, a new connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"
#include "mcp/error.hpp"
#include "mcp/records.hpp"

namespace tryx::mcp {

// Shared by the client and every running operation; safe for concurrent use. Requests of one client may be
// in flight together: replies are matched to their request by id. Cancelling an awaiting coroutine (the
// client's time limit does) abandons that request alone.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one request (its params' numbers as written) and completes with the reply that carries its id, or
  // fails with McpError::Timeout (timeout_text) when none came within `timeout`. Messages of the server that
  // name a method (its requests and notifications) are never taken as a reply.
  virtual asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string method,
                                                                      std::optional<WrittenJson> params,
                                                                      std::chrono::milliseconds timeout) = 0;
  // Sends a message that has no reply (a notification).
  virtual asio::awaitable<Result<void, McpError>> notify(JsonValue message) = 0;
  // The handshake is done: a transport that carries the server's own messages apart opens that way now.
  virtual asio::awaitable<void> session_started() { co_return; }
  // Drops the current connection for a fresh one before a new handshake: a new child process for a stdio
  // server, no session id for an HTTP server. Requests still waiting on the old connection fail.
  virtual asio::awaitable<Result<void, McpError>> reconnect() = 0;
  // True when a forked copy that inherited this transport starts with a connection of its own, not yet opened
  // (HTTP: no session until its handshake); false when the copy can only use the parent's (a stdio server is the
  // parent's child).
  virtual bool fresh_in_forked_copy() const noexcept { return false; }
  // The failure of every use of this transport in this process, when this process cannot use it (a copy forked
  // from the process whose child the server is), else nothing. Asked before any lock is taken for a request, so that
  // such a copy never waits on a lock a thread of the parent's held at the fork. Any thread.
  virtual std::optional<McpError> refusal_here() const { return std::nullopt; }
};

// "no reply to request id=<id> method=<method> within <N s | N ms>".
std::string timeout_text(std::uint64_t id, std::string_view method, std::chrono::milliseconds timeout);
// "N s" for whole seconds, "N ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace tryx::mcp
