// The streamable HTTP transport: POSTs, JSON and event-stream replies, the session id.
#include "mcp/http_transport.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "mcp/client.hpp"
#include "http/url.hpp"
#include "mcp/sse_reader.hpp"

namespace tryx::mcp {
namespace {

using asio::experimental::as_tuple;

// Redirects followed for one message before it fails.
constexpr int kMaxRedirects = 10;

McpError http_error(std::string text) { return McpError::http_transport("HTTP error: " + std::move(text)); }

// A header value kept as a session id: TAB and printable ASCII only.
bool valid_session_id(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// One message POSTed to the server's endpoint, with the session id when one is known.
http::Request message_request(const std::string& url, std::string body, std::chrono::milliseconds timeout,
                              const std::optional<std::string>& session) {
  http::Request request{url,
                        {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
                        std::move(body),
                        timeout};
  if (session) request.headers.emplace_back("mcp-session-id", *session);
  return request;
}

// The body of one streamed reply, handed from the HTTP client's event loop to the awaiting coroutine. The
// coroutine is woken after each piece and at the end; it calls stop() once it has what it needs, which ends
// the transfer.
class BodyBuffer final : public http::BodySink {
 public:
  explicit BodyBuffer(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

  void attach(std::shared_ptr<http::BodyControl> control) override {
    std::lock_guard lock(mutex_);
    control_ = std::move(control);
    if (done_.load()) control_->abort();
  }

  // The body is buffered up to its cap, so the transfer is never held back.
  bool full() override { return false; }

  bool piece(std::string_view bytes) override {
    bool keep_reading = false;
    {
      std::lock_guard lock(mutex_);
      received_ += bytes.size();
      if (received_ > kMaxBodyBytes) {
        overflow_ = true;
      } else {
        pending_.append(bytes);
        keep_reading = !done_.load();
      }
    }
    wake_.try_send(asio::error_code{}, 0);
    return keep_reading;
  }

  void end(std::optional<std::string> failure) override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failure_ = std::move(failure);
    }
    wake_.try_send(asio::error_code{}, 0);
  }

  // What arrived since the last call, and whether the body is complete, too large or failed.
  struct Taken {
    std::string bytes;
    bool ended = false;
    bool overflow = false;
    std::optional<std::string> failure;
  };
  asio::awaitable<Taken> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!pending_.empty() || ended_ || overflow_) {
          Taken taken{std::exchange(pending_, {}), ended_, overflow_, failure_};
          co_return taken;
        }
      }
      auto [ec, ignored] = co_await wake_.async_receive(as_tuple(asio::use_awaitable));
      if (ec) co_return Taken{{}, true, false, std::string("cancelled")};
    }
  }

  void stop() {
    done_.store(true);
    std::shared_ptr<http::BodyControl> control;
    {
      std::lock_guard lock(mutex_);
      control = control_;
    }
    if (control) control->abort();
  }

 private:
  // One pending wake-up at most (the int is a placeholder: this Asio needs a value beside the error code).
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake_;
  std::mutex mutex_;
  std::string pending_;
  std::size_t received_ = 0;
  bool ended_ = false;
  bool overflow_ = false;
  std::optional<std::string> failure_;
  std::atomic<bool> done_{false};
  std::shared_ptr<http::BodyControl> control_;
};

// A reply found in the body, as post() completes with it.
Result<std::optional<JsonRpcResponse>, McpError> found(Result<JsonRpcResponse, McpError> reply) {
  if (!reply) return fail(std::move(reply.error()));
  return std::optional<JsonRpcResponse>(std::move(reply).value());
}

// The reply with `id` among the messages of one JSON value (one message or a batch).
std::optional<Result<JsonRpcResponse, McpError>> reply_among(const JsonValue& value, std::uint64_t id, bool any_id) {
  auto consider = [&](const JsonValue& message) -> std::optional<Result<JsonRpcResponse, McpError>> {
    if (!message.is_object() || message.contains("method")) return std::nullopt;
    auto reply = read_json_rpc_response(message);
    if (!reply) {
      if (message.value("id", JsonValue()) == JsonValue(id)) {
        return Result<JsonRpcResponse, McpError>(fail(McpError::protocol("HTTP response parse error: " + reply.error())));
      }
      return std::nullopt;
    }
    if (any_id || reply->request_id() == id) return Result<JsonRpcResponse, McpError>(std::move(reply).value());
    return std::nullopt;
  };
  if (value.is_array()) {
    for (const auto& message : value) {
      if (auto found = consider(message)) return found;
    }
    return std::nullopt;
  }
  return consider(value);
}

// The error a request fails with by what its answer's head says; nothing for a 2xx answer.
std::optional<McpError> head_failure(const http::Outcome& head, const std::optional<std::string>& session) {
  switch (head.kind) {
    case http::OutcomeKind::Responded:
      break;
    case http::OutcomeKind::Cancelled:
      return http_error("Request error: cancelled");
    case http::OutcomeKind::SendFailed:
    case http::OutcomeKind::NotBuilt:
      return http_error("Request error: " + head.error_text);
  }
  if (head.status >= 200 && head.status <= 299) return std::nullopt;
  // A server that no longer knows the session answers 404 (or 400): only a new session helps.
  if (session && (head.status == 404 || head.status == 400)) {
    return http_error("session " + *session + " is gone (HTTP " + std::to_string(head.status) +
                      "); restart the client to open a new one")
        .session_gone();
  }
  std::string text = "Request error: http status: " + std::to_string(head.status);
  if (!head.body.empty()) text += ": " + head.body.substr(0, 1024);
  return http_error(std::move(text));
}

// Reads the body of a 2xx answer for the reply to `awaited` (a notification awaits none): in an event stream,
// the first event that carries it, refusing the server's own requests among the events (`refuse` gets their
// ids); in a plain JSON body, the whole body. `buffer` is borrowed until the awaitable completes.
asio::awaitable<Result<std::optional<JsonRpcResponse>, McpError>> read_reply(
    BodyBuffer& buffer, bool event_stream, std::optional<std::uint64_t> awaited,
    const std::function<void(const JsonValue&)>& refuse) {
  SseReader events;
  std::string whole;
  // Looks at one event's data: the awaited reply ends the exchange; a request of the server is refused.
  auto take_event = [&](const std::string& data) -> std::optional<Result<JsonRpcResponse, McpError>> {
    auto parsed = parse_json(data, kMaxMessageDepth);
    if (!parsed) {
      // Junk is passed over; the awaited reply that cannot be read fails the request at once.
      if (!awaited || unreadable_reply_id(data) != awaited) return std::nullopt;
      return fail(McpError::protocol("HTTP response parse error: " + parsed.error().display()));
    }
    if (parsed->is_object() && parsed->contains("method")) {
      if (auto id = parsed->find("id"); id != parsed->end() && !id->is_null()) refuse(*id);
      return std::nullopt;
    }
    if (!awaited) return std::nullopt;
    return reply_among(*parsed, *awaited, false);
  };

  auto read_failure = [event_stream](const std::string& text) {
    return http_error((event_stream ? "Read error: " : "Read body error: ") + text);
  };

  for (;;) {
    BodyBuffer::Taken taken = co_await buffer.next();
    if (taken.overflow) {
      co_return fail(read_failure("body larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
    }
    if (event_stream) {
      for (const std::string& data : events.feed(taken.bytes)) {
        if (auto reply = take_event(data)) co_return found(std::move(*reply));
      }
    } else {
      whole += taken.bytes;
    }
    if (taken.failure) co_return fail(read_failure(*taken.failure));
    if (taken.ended) break;
  }

  if (!awaited) co_return std::optional<JsonRpcResponse>();
  if (event_stream) {
    if (auto last = events.finish()) {
      if (auto reply = take_event(*last)) co_return found(std::move(*reply));
    }
    co_return fail(http_error("No reply to request id=" + std::to_string(*awaited) + " in SSE stream"));
  }
  auto parsed = parse_json(whole, kMaxMessageDepth);
  if (!parsed) co_return fail(McpError::protocol("HTTP response parse error: " + parsed.error().display()));
  // A plain JSON body is the reply to this POST: one message is taken as it stands, a batch by its id.
  if (auto reply = reply_among(*parsed, *awaited, !parsed->is_array())) co_return found(std::move(*reply));
  co_return fail(McpError::protocol("HTTP response parse error: no reply to request id=" + std::to_string(*awaited)));
}

}  // namespace

HttpTransport::HttpTransport(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout), client_(http::Client::create(timeout)) {}

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

asio::awaitable<Result<JsonRpcResponse, McpError>> HttpTransport::exchange(std::uint64_t id, std::string method,
                                                                           std::optional<JsonValue> params,
                                                                           std::chrono::milliseconds timeout) {
  auto operation = post(to_json_text(request_json(id, method, params)), id);
  auto outcome = co_await with_timeout(std::move(operation), timeout);
  if (!outcome) co_return fail(McpError::timeout(timeout_text(id, method, timeout)));
  auto& reply = *outcome;
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(**reply);
}

asio::awaitable<Result<void, McpError>> HttpTransport::notify(JsonValue message) {
  auto sent = co_await post(to_json_text(message), std::nullopt);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return Result<void, McpError>{};
}

asio::awaitable<Result<void, McpError>> HttpTransport::reconnect() {
  std::lock_guard lock(mutex_);
  session_id_.reset();
  session_origin_.clear();
  co_return Result<void, McpError>{};
}

void HttpTransport::refuse_server_request(const std::string& url, const std::string& origin, const JsonValue& id) {
  auto refuse = [](std::shared_ptr<http::Client> client, http::Request request) -> asio::awaitable<void> {
    (void)co_await client->post(std::move(request));
  };
  std::optional<std::string> session;
  {
    std::lock_guard lock(mutex_);
    if (origin == session_origin_) session = session_id_;
  }
  http::Request request = message_request(url, to_json_text(method_not_found_json(id)), timeout_, session);
  spawn_task("mcp http refusal", refuse(client_, std::move(request)));
}

asio::awaitable<Result<std::optional<JsonRpcResponse>, McpError>> HttpTransport::post(
    std::string body, std::optional<std::uint64_t> awaited) {
  std::optional<std::string> known_session;
  std::string session_origin;
  {
    std::lock_guard lock(mutex_);
    known_session = session_id_;
    session_origin = session_origin_;
  }
  std::string url = url_;
  std::string origin;
  std::optional<std::string> session;
  std::shared_ptr<BodyBuffer> buffer;
  // However this coroutine ends, the transfer stops reading for it.
  struct Stop {
    std::shared_ptr<BodyBuffer>* buffer;
    ~Stop() {
      if (*buffer) (*buffer)->stop();
    }
  } stop{&buffer};

  auto executor = co_await asio::this_coro::executor;
  http::Outcome head;
  for (int redirects = 0;; ++redirects) {
    // The session id goes back only to the origin that gave it, never to another host a redirect names.
    const auto target = http::resolve_url(url, url);
    origin = target ? target->origin : std::string();
    session = origin == session_origin ? known_session : std::nullopt;
    if (buffer) buffer->stop();
    buffer = std::make_shared<BodyBuffer>(executor);
    http::Request request = message_request(url, body, timeout_, session);
    auto sending = client_->post_streamed(std::move(request), buffer);
    head = co_await std::move(sending);
    // 307 and 308 repeat the POST with its body at the new place; other redirects would turn it into a GET.
    const bool redirected = head.kind == http::OutcomeKind::Responded && (head.status == 307 || head.status == 308);
    const auto location = head.header("location");
    if (!redirected || !location) break;
    if (redirects == kMaxRedirects) {
      co_return fail(http_error("Request error: too many redirects (more than " + std::to_string(kMaxRedirects) + ")"));
    }
    auto next = http::resolve_url(url, std::string(*location));
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
      co_return fail(http_error("Request error: redirect to an unsupported URL: " +
                                http::redacted_url(*location)));
    }
    url = next->url;
  }
  if (auto id = head.header("mcp-session-id");
      head.kind == http::OutcomeKind::Responded && id && valid_session_id(*id)) {
    std::lock_guard lock(mutex_);
    session_id_ = std::string(*id);
    session_origin_ = origin;
  }
  if (auto failure = head_failure(head, session)) co_return fail(std::move(*failure));

  const std::string content_type(head.header("content-type").value_or(""));
  const bool event_stream = content_type.find("text/event-stream") != std::string::npos;
  // Named before its co_await (the co_await rule in common/runtime.hpp).
  std::function<void(const JsonValue&)> refuse = [this, url, origin](const JsonValue& id) {
    refuse_server_request(url, origin, id);
  };
  auto reading = read_reply(*buffer, event_stream, awaited, refuse);
  co_return co_await std::move(reading);
}

std::shared_ptr<McpClient> McpClient::connect_http(std::string url, ClientOptions options) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return std::make_shared<McpClient>(std::make_shared<HttpTransport>(std::move(url), options.request_timeout),
                                     options);
}

}  // namespace tryx::mcp
