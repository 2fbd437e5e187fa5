// One running stdio MCP server: the child process, its pipes, the read loop that hands each reply to the
// request waiting for its id, and the orderly end of the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "common/process.hpp"
#include "common/process_stamp.hpp"
#include "common/result.hpp"
#include "mcp/error.hpp"
#include "mcp/records.hpp"

namespace tryx::mcp {

struct StdioCommand {
  std::string program;
  std::vector<std::string> args;
  // Values no variable of the server's environment may hold (an agent's API key); the variables that hold an
  // LLM service's key by convention are left out in any case.
  std::vector<std::string> secrets = {};
};

// Longest accepted line from a server, the line feed included.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

class ReplySlot;

// The error of any use of a server in a forked copy of the process that started it:
// Transport(Process("the server was started before this process was forked ...")).
McpError forked_copy_error();

// Held by a shared handle: the transport, the read loop and running writes each keep one. close() ends it.
class StdioConnection : public std::enable_shared_from_this<StdioConnection> {
 public:
  // Starts the child (stdin and stdout piped, stderr and working directory inherited, the environment without
  // the agent's credentials, a process group that ends with this process) and its read loop. Fails with
  // Transport(Process(<system text>)).
  static Result<std::shared_ptr<StdioConnection>, McpError> start(const StdioCommand& command);
  ~StdioConnection();

  // Writes one request line and waits for the reply with `id`, at most `timeout` (then McpError::Timeout
  // naming the id and `method`). Fails at once when the server has closed its output or the connection was
  // closed, and when that happens while waiting; and in a forked copy, which must not talk to the parent's server.
  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string_view method,
                                                              std::string line, std::chrono::milliseconds timeout);
  // Writes one line that has no reply (fails in a forked copy, as exchange does).
  Result<void, McpError> send(std::string line);

  // Fails every waiting request, stops reading, closes the child's stdin, then gives the child a short
  // while to leave before its whole process group is killed and reaped. Any thread; idempotent. Does nothing in
  // a forked copy: the child, the pipes and the read loop are the parent's.
  void close();

  pid_t pid() const noexcept { return pid_; }

  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

 private:
  StdioConnection(process::Child child, int in_fd, int out_fd);
  asio::awaitable<void> read_loop();
  // Writes one line to the child's stdin: at once when nobody else is writing and the pipe takes it, else
  // queued for the writer task, which waits for the pipe to drain. Never blocks; lines are never
  // interleaved or cut.
  Result<void, McpError> write_line(std::string line);
  // The holder of the descriptor lets go: to the writer task when lines wait (`rest`, the unwritten end of
  // the holder's own line, first), to nobody otherwise; after close(), the descriptor is closed instead.
  void release_writes(std::string rest);
  asio::awaitable<void> drain_writes();
  // Drops every queued line and lets go of the descriptor; the connection then ends with `reason` (unless it
  // is being closed already).
  void writes_failed(McpError reason);
  void handle_line(std::string_view line);
  void handle_oversized(std::string_view head, std::string_view tail, std::size_t size);
  void deliver(std::uint64_t id, std::optional<JsonRpcResponse> reply, std::optional<McpError> error);
  // Marks the connection finished with `reason`, which every waiting and later request then fails with.
  void finish(McpError reason);
  void answer_server_request(const JsonValue& id);

  ProcessStamp started_;
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  pid_t pid_;

  // The stdin side. One holder at a time writes the descriptor (a caller that found nobody writing, or the
  // writer task), with no lock held; it is closed only once nobody holds it, so a write never meets its close.
  // The lock guards these fields alone and is never held across a write, a post or a spawn.
  std::mutex write_mutex_;
  std::deque<std::string> write_queue_;
  bool writing_ = false;
  bool input_closed_ = false;

  std::mutex mutex_;
  std::optional<process::Child> child_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_;
  std::optional<McpError> finished_;
  bool closed_ = false;
};

}  // namespace tryx::mcp
