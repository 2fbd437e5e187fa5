// The streamable HTTP transport: each message one POST to the server's endpoint; the reply comes back as a
// JSON body or as a server-sent-events stream (resumed with a GET when it ends before the reply); the
// server's MCP session id is kept and sent back; the session's own event stream carries the server's requests.
// The session is the process's own: a forked copy starts without one (and never ends the parent's).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/per_process.hpp"
#include "http/client.hpp"
#include "mcp/transport.hpp"

namespace tryx::mcp {

// Largest plain JSON reply body read.
inline constexpr std::size_t kMaxBodyBytes = 10u * 1024 * 1024;
// Largest event of an event stream (a reply's or the session's); a stream's length is not bounded.
inline constexpr std::size_t kMaxEventBytes = 10u * 1024 * 1024;

namespace detail_http {
struct SessionStream;
}

class HttpTransport final : public Transport {
 public:
  // `url` is used as it stands; nothing is sent yet. `timeout` bounds each message.
  HttpTransport(std::string url, std::chrono::milliseconds timeout);
  // Closes the session's event stream and ends the session at the server (a DELETE nobody waits for); a session
  // this process did not open is left alone.
  ~HttpTransport() override;

  // Failures are HttpTransport errors "HTTP error: <text>", with the start of the server's body when it sent one.
  // A 400 or 404 whose body is the server's JSON-RPC error answer to this request is that answer; any other 400 or
  // 404 to a request that carried a session id reports the session as gone. A 307 or 308 answer sends the same
  // POST to its Location (http or https, at most 10 times); every POST starts at the endpoint again, while the
  // session's stream and DELETE go where the POSTs were answered. A reply's event stream that ends before the
  // reply, after an event with an id, is resumed by a GET carrying Last-Event-ID once the server's "retry" has
  // passed, up to 5 times in a row without a new event, all within `timeout`.
  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string method,
                                                              std::optional<WrittenJson> params,
                                                              std::chrono::milliseconds timeout) override;
  asio::awaitable<Result<void, McpError>> notify(JsonValue message) override;
  // Opens the session's own event stream (a GET; a 405 means the server offers none) and waits, within the
  // time limit, for its answer. The server's requests on it are answered "Method not found", its
  // notifications passed over; a stream that ends is opened again, every time, and one left closed after
  // failed attempts is opened again once a request of the session is answered (see read_session_stream).
  asio::awaitable<void> session_started() override;
  // Ends the session as on release and forgets its id, so that the next handshake opens a new one.
  asio::awaitable<Result<void, McpError>> reconnect() override;
  // A forked copy has no session until its own handshake.
  bool fresh_in_forked_copy() const noexcept override { return true; }

  const std::string& url() const noexcept { return url_; }

 private:
  // One POST (following redirects, resuming its reply's stream); completes with the reply carrying `awaited`
  // (when given) or with nothing for a message without reply.
  asio::awaitable<Result<std::optional<JsonRpcResponse>, McpError>> post(std::string body,
                                                                          std::optional<std::uint64_t> awaited);
  // Keeps the session id that an answer at `url` (of `origin`) carries, and where the POSTs are answered.
  void remember_session(const http::Outcome& head, const std::string& url, const std::string& origin);
  // The server answered a request that carried `session` (2xx): a session stream left closed opens again.
  void session_answered(const std::optional<std::string>& session);
  // Answers a request the server sent inside the event stream of `url` with "Method not found".
  void refuse_server_request(const std::string& url, const std::string& origin, const JsonValue& id);
  // Closes the session's event stream, sends the DELETE and forgets the session id.
  void end_session();

  // The session of this process (PerProcess: a forked copy starts with none).
  struct Session {
    std::mutex mutex;  // guards the fields below, held only to read or replace them
    std::optional<std::string> id;
    // "scheme://host:port" of the answer that gave the session id.
    std::string origin;
    // Where the latest POST was answered after its redirects (at the session's origin once there is a
    // session); empty before any answer.
    std::string answered_url;
    std::shared_ptr<detail_http::SessionStream> stream;
  };
  Session& session() const {
    return session_.get([] { return Session(); });
  }

  const std::string url_;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<http::Client> client_;
  PerProcess<Session> session_;
};

}  // namespace tryx::mcp
