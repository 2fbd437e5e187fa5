// One running stdio MCP server: the child process, its pipes, the read loop that hands each reply to the
// request waiting for its id, and the orderly end of the child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "bus/async_lock.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "mcp/error.hpp"
#include "mcp/records.hpp"

namespace tryx::mcp {

struct StdioCommand {
  std::string program;
  std::vector<std::string> args;
};

// Longest accepted line from a server, the line feed included.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

struct PendingReply;

// Held by a shared handle: the transport, the read loop and running writes each keep one. close() ends it.
class StdioConnection : public std::enable_shared_from_this<StdioConnection> {
 public:
  // Starts the child (stdin and stdout piped, stderr, environment and working directory inherited, a
  // process group of its own) and its read loop. Fails with Transport(Process(<system text>)).
  static Result<std::shared_ptr<StdioConnection>, McpError> start(const StdioCommand& command);
  ~StdioConnection();

  // Writes one request line and waits for the reply with `id`. Fails at once when the server has closed
  // its output or the connection was closed, and when it does so while waiting.
  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string line);
  // Writes one line that has no reply.
  asio::awaitable<Result<void, McpError>> send(std::string line);

  // Fails every waiting request, stops reading, closes the child's stdin, then gives the child a short
  // while to leave before its whole process group is killed and reaped. Any thread; idempotent.
  void close();

  pid_t pid() const noexcept { return pid_; }

  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

 private:
  StdioConnection(process::Child child, int in_fd, int out_fd);
  asio::awaitable<void> read_loop();
  asio::awaitable<Result<void, McpError>> write_line(std::string line);
  void handle_line(std::string_view line);
  void handle_oversized(std::string_view head, std::string_view tail, std::size_t size);
  void deliver(std::uint64_t id, std::optional<JsonRpcResponse> reply, std::optional<McpError> error);
  // Marks the connection finished with `reason`, which every waiting and later request then fails with.
  void finish(McpError reason);
  void answer_server_request(const JsonValue& id);

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  bus::AsyncLock write_lock_;
  pid_t pid_;
  // A write was cut off part-way: the next one ends that broken line first.
  bool partial_line_ = false;

  std::mutex mutex_;
  std::optional<process::Child> child_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingReply>> pending_;
  std::optional<McpError> finished_;
  bool closed_ = false;
};

}  // namespace tryx::mcp
