// The stdio connection: child start, the read loop that routes replies by id, writes, and the child's end.
#include "mcp/stdio_connection.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "common/json_tree.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "mcp/reply_slot.hpp"
#include "mcp/transport.hpp"

namespace tryx::mcp {

namespace {

using asio::experimental::as_tuple;

// How long a child may take to leave after its stdin closes before its group is killed.
constexpr auto kExitGrace = std::chrono::seconds(2);
// How much of an over-long line is kept at each end to find out whose reply it was.
constexpr std::size_t kEdgeBytes = 1024;

std::string io_text(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return process::os_error_text(ec.value());
  return ec.message();
}

McpError closed_output_error() {
  return McpError::transport(TransportError::process("server closed its output")).server_gone();
}

// The request id written in a cut-off line, found at either end of it.
std::optional<std::uint64_t> find_id(std::string_view text) {
  for (std::size_t at = text.find("\"id\""); at != std::string_view::npos; at = text.find("\"id\"", at + 4)) {
    std::size_t i = at + 4;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits || i - digits > 19) continue;
    return std::stoull(std::string(text.substr(digits, i - digits)));
  }
  return std::nullopt;
}

// Gives the child a short while to leave once its input is closed, then kills its group and reaps it. The
// child is only looked at (not reaped) while waiting: reaping it ends the group's watcher, and the kill must
// still reach what the child left running in its group.
void end_child(process::Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.kill_group(SIGKILL);
  (void)child.wait();
}

// What one try to write gave: the bytes the pipe took, and the error number of a write that failed (EPIPE for
// one that wrote nothing); 0 when it stopped only because the pipe was full.
struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// Writes as much of `bytes` as the non-blocking descriptor takes now.
WriteOutcome write_now(int fd, std::string_view bytes) {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (count > 0) {
      outcome.written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      outcome.error = count < 0 ? errno : EPIPE;
      break;
    }
  }
  return outcome;
}

McpError write_error(int error) { return McpError::transport(TransportError::io(process::os_error_text(error))); }

int dup_cloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

McpError forked_copy_error() {
  return McpError::transport(TransportError::process(
      "the server was started before this process was forked and belongs to the process that started it; "
      "start it again in this process"));
}

StdioConnection::StdioConnection(process::Child child, int in_fd, int out_fd)
    : strand_(asio::make_strand(shared_runtime().workers())),
      in_(strand_, in_fd),
      out_(strand_, out_fd),
      pid_(child.pid()),
      child_(std::move(child)) {}

StdioConnection::~StdioConnection() = default;

Result<std::shared_ptr<StdioConnection>, McpError> StdioConnection::start(const StdioCommand& command) {
  process::SpawnOptions options;
  options.argv.push_back(command.program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::inherit;
  options.environment = process::environment_without_credentials(command.secrets);
  auto child = process::spawn(options);
  if (!child) return fail(McpError::transport(TransportError::process(child.error())));
  // The connection owns its own copies of the two pipe ends; the child handle keeps only the process.
  int in_fd = dup_cloexec(child->stdin_fd());
  if (in_fd < 0) return fail(McpError::transport(TransportError::no_stdin()));
  int out_fd = dup_cloexec(child->stdout_fd());
  if (out_fd < 0) {
    ::close(in_fd);
    return fail(McpError::transport(TransportError::no_stdout()));
  }
  child->close_stdin();
  child->close_stdout();
  // Writes are tried at once and finished by the writer task when the pipe is full.
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::shared_ptr<StdioConnection> connection(new StdioConnection(std::move(*child), in_fd, out_fd));
  spawn_task("mcp stdio read loop", connection->read_loop(), connection->strand_);
  return connection;
}

asio::awaitable<void> StdioConnection::read_loop() {
  auto self = shared_from_this();
  std::vector<char> buffer(64 * 1024);
  std::string line;
  // While an over-long line is being passed over: its first and latest bytes and its size so far.
  bool discarding = false;
  std::string head;
  std::string tail;
  std::size_t discarded = 0;

  for (;;) {
    auto [ec, count] = co_await out_.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (ec) {
      if (!discarding && !line.empty()) handle_line(line);
      finish(ec == asio::error::eof ? closed_output_error() : McpError::transport(TransportError::io(io_text(ec))));
      co_return;
    }
    std::string_view chunk(buffer.data(), count);
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      const bool ends = newline != std::string_view::npos;
      chunk.remove_prefix(ends ? newline + 1 : chunk.size());
      if (discarding) {
        discarded += piece.size() + (ends ? 1 : 0);
        tail.append(piece);
        if (tail.size() > kEdgeBytes) tail.erase(0, tail.size() - kEdgeBytes);
      } else if (line.size() + piece.size() + (ends ? 1 : 0) > kMaxLineBytes) {
        // Past the limit: keep only the two ends, to tell whose reply it was.
        discarding = true;
        line.append(piece);
        discarded = line.size() + (ends ? 1 : 0);
        head = line.substr(0, kEdgeBytes);
        tail = line.substr(line.size() > kEdgeBytes ? line.size() - kEdgeBytes : 0);
        std::string().swap(line);
      } else {
        line.append(piece);
      }
      if (!ends) continue;
      if (discarding) {
        handle_oversized(head, tail, discarded);
        discarding = false;
        head.clear();
        tail.clear();
      } else {
        handle_line(line);
        line.clear();
      }
    }
  }
}

void StdioConnection::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  std::string error;
  auto parsed = parse_json_tree_within(line, kMaxMessageDepth, &error);
  if (!parsed) {
    // Log lines and other junk are passed over; a reply that cannot be read fails its request at once.
    if (auto id = unreadable_reply_id(line)) {
      deliver(*id, std::nullopt,
              is_valid_utf8(line) ? McpError::protocol(std::move(error))
                                  : McpError::transport(TransportError::io("stream did not contain valid UTF-8")));
    }
    return;
  }
  auto handle_message = [this](const JsonNode& message) {
    if (message.kind != JsonNode::Kind::Object) return;
    const JsonNode* id_member = message.member("id");
    auto response = read_json_rpc_response_tree(message);
    if (!response) {
      // A reply to a waiting request that does not read is that request's failure, not silence.
      if (id_member != nullptr && id_member->kind == JsonNode::Kind::Unsigned && message.member("method") == nullptr) {
        deliver(id_member->unsigned_value, std::nullopt, McpError::protocol(response.error()));
      }
      return;
    }
    if (response->method) {
      if (id_member != nullptr && id_member->kind != JsonNode::Kind::Null) answer_server_request(id_member->to_value());
      return;
    }
    if (auto id = response->request_id()) deliver(*id, std::move(response).value(), std::nullopt);
  };
  if (parsed->kind == JsonNode::Kind::Array) {
    for (const JsonNode& message : parsed->items) handle_message(message);
  } else {
    handle_message(*parsed);
  }
}

void StdioConnection::handle_oversized(std::string_view head, std::string_view tail, std::size_t size) {
  if (head.find("\"method\"") != std::string_view::npos) return;  // the server's own message: nobody waits for it
  auto error = McpError::transport(
      TransportError::io("Line too large: " + std::to_string(size) + " bytes (max 16MB)"));
  std::optional<std::uint64_t> id = find_id(tail);
  if (!id) id = find_id(head);
  std::vector<std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (id && pending_.count(*id)) {
      waiting.push_back(pending_[*id]);
      pending_.erase(*id);
    } else {
      // Whose reply it was cannot be told: every waiting request fails rather than waits for its time limit.
      for (auto& [_, reply] : pending_) waiting.push_back(reply);
      pending_.clear();
    }
  }
  for (auto& reply : waiting) reply->settle(ReplyOutcome{std::nullopt, error});
}

void StdioConnection::deliver(std::uint64_t id, std::optional<JsonRpcResponse> reply, std::optional<McpError> error) {
  std::shared_ptr<ReplySlot> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // a late reply to an abandoned request
    waiting = std::move(it->second);
    pending_.erase(it);
  }
  waiting->settle(ReplyOutcome{std::move(reply), std::move(error)});
}

void StdioConnection::finish(McpError reason) {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = reason;
    waiting.swap(pending_);
  }
  for (auto& [_, reply] : waiting) reply->settle(ReplyOutcome{std::nullopt, reason});
}

void StdioConnection::answer_server_request(const JsonValue& id) {
  (void)write_line(to_json_text(method_not_found_json(id)));
}

Result<void, McpError> StdioConnection::write_line(std::string line) {
  line += '\n';
  {
    std::lock_guard state(mutex_);
    if (finished_) return fail(*finished_);
  }
  {
    std::lock_guard lock(write_mutex_);
    if (input_closed_) return fail(McpError::transport(TransportError::process("connection closed")));
    if (writing_) {
      write_queue_.push_back(std::move(line));
      return {};
    }
    writing_ = true;
  }
  // This caller holds the descriptor now. Most lines fit the pipe at once and are written here, with no task
  // in between; the descriptor is non-blocking, so a full pipe only leaves the rest to the writer task.
  const WriteOutcome outcome = write_now(in_.native_handle(), line);
  line.erase(0, outcome.written);
  if (outcome.error != 0) line.clear();
  release_writes(std::move(line));
  if (outcome.error == EPIPE) return fail(write_error(outcome.error).server_gone());
  if (outcome.error != 0) return fail(write_error(outcome.error));
  return {};
}

void StdioConnection::release_writes(std::string rest) {
  bool start_writer = false;
  bool close_input = false;
  {
    std::lock_guard lock(write_mutex_);
    if (input_closed_) {
      write_queue_.clear();
      close_input = true;  // writing_ stays set: nobody writes again
    } else if (!rest.empty() || !write_queue_.empty()) {
      if (!rest.empty()) write_queue_.push_front(std::move(rest));
      start_writer = true;  // the writer task holds the descriptor from here
    } else {
      writing_ = false;
    }
  }
  if (start_writer) spawn_task("mcp stdio writer", drain_writes(), strand_);
  if (close_input) {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->in_.close(ignored);
    });
  }
}

asio::awaitable<void> StdioConnection::drain_writes() {
  auto self = shared_from_this();
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(write_mutex_);
      if (write_queue_.empty() || input_closed_) break;
      line = std::move(write_queue_.front());
      write_queue_.pop_front();
    }
    for (;;) {
      const WriteOutcome outcome = write_now(in_.native_handle(), line);
      line.erase(0, outcome.written);
      if (outcome.error != 0) {
        // The server stopped reading: whoever waits for a reply would wait in vain.
        writes_failed(write_error(outcome.error).server_gone());
        co_return;
      }
      if (line.empty()) break;
      {
        std::lock_guard lock(write_mutex_);
        if (input_closed_) break;
      }
      // The pipe is full: parked until the child reads on (close() cancels the wait).
      auto [ec] = co_await in_.async_wait(asio::posix::descriptor_base::wait_write, as_tuple(asio::use_awaitable));
      if (ec) {
        writes_failed(McpError::transport(TransportError::io(io_text(ec))));
        co_return;
      }
    }
  }
  release_writes({});
}

void StdioConnection::writes_failed(McpError reason) {
  bool closing;
  {
    std::lock_guard lock(write_mutex_);
    closing = input_closed_;
    write_queue_.clear();
  }
  release_writes({});
  if (!closing) finish(std::move(reason));
}

asio::awaitable<Result<JsonRpcResponse, McpError>> StdioConnection::exchange(std::uint64_t id, std::string_view method,
                                                                             std::string line,
                                                                             std::chrono::milliseconds timeout) {
  if (!started_.made_here()) co_return fail(forked_copy_error());
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return fail(*finished_);
    pending_[id] = pending;
  }
  // The entry leaves the table on every road out, an abandoned wait included.
  struct Forget {
    StdioConnection* connection;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(connection->mutex_);
      connection->pending_.erase(id);
    }
  } forget{this, id};

  auto written = write_line(std::move(line));
  if (!written) co_return fail(std::move(written.error()));
  // The time limit hands the waiting request its failure like a reply would.
  asio::steady_timer limit(executor, timeout);
  limit.async_wait([weak = weak_from_this(), id, method = std::string(method), timeout](asio::error_code ec) {
    if (ec) return;
    if (auto connection = weak.lock()) {
      connection->deliver(id, std::nullopt, McpError::timeout(timeout_text(id, method, timeout)));
    }
  });
  ReplyOutcome outcome = co_await pending->wait();
  limit.cancel();
  if (outcome.error) co_return fail(std::move(*outcome.error));
  co_return std::move(*outcome.reply);
}

Result<void, McpError> StdioConnection::send(std::string line) {
  if (!started_.made_here()) return fail(forked_copy_error());
  return write_line(std::move(line));
}

void StdioConnection::close() {
  if (!started_.made_here()) return;
  std::optional<process::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    child = std::move(child_);
    child_.reset();
  }
  finish(McpError::transport(TransportError::process("connection closed")));
  bool input_free;
  {
    std::lock_guard lock(write_mutex_);
    input_closed_ = true;
    write_queue_.clear();
    input_free = !writing_;
    writing_ = true;  // nobody takes the descriptor again
  }
  // A writer that holds the descriptor closes it when it lets go; a parked one is woken for that.
  asio::post(strand_, [self = shared_from_this(), input_free] {
    asio::error_code ignored;
    if (input_free) {
      self->in_.close(ignored);
    } else {
      self->in_.cancel(ignored);
    }
    self->out_.close(ignored);
  });
  if (child) {
    asio::post(shared_runtime().blocking(),
               [child = std::make_shared<process::Child>(std::move(*child))] { end_child(*child); });
  }
}

}  // namespace tryx::mcp
