// The streamable HTTP transport: POSTs, JSON and event-stream replies, the session id.
#include "mcp/http_transport.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "http/sse_reader.hpp"
#include "http/url.hpp"
#include "logging/log.hpp"
#include "mcp/client.hpp"

namespace tryx::mcp {
namespace {

using asio::experimental::as_tuple;
using http::SseReader;

constexpr const char* kLogTarget = "tryx::mcp::http";

// Redirects followed for one message before it fails.
constexpr int kMaxRedirects = 10;
// Reconnections in a row that bring no new event, for a reply's event stream (before the request fails) and
// for the session's own stream (before it is left closed).
constexpr int kMaxReconnections = 5;
// The wait before a reconnection when the server asked for none ("retry").
constexpr std::chrono::milliseconds kDefaultRetry{1000};
// A transfer without a deadline of its own: the request's time limit, or the stream's owner, ends it.
constexpr std::chrono::milliseconds kNoDeadline{0};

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

// A GET for an event stream of the session: its own stream, or a reply's stream resumed after `last_event_id`.
http::Request stream_request(const std::string& url, const std::optional<std::string>& session,
                             const std::optional<std::string>& last_event_id) {
  http::Request request{url, {{"Accept", "text/event-stream"}}, {}, kNoDeadline};
  request.method = http::Method::Get;
  if (session) request.headers.emplace_back("mcp-session-id", *session);
  if (last_event_id) request.headers.emplace_back("Last-Event-ID", *last_event_id);
  return request;
}

// Answers a request of the server with "Method not found" in a POST of its own; nobody waits for it.
void refuse_request(std::shared_ptr<http::Client> client, const std::string& url,
                    const std::optional<std::string>& session, std::chrono::milliseconds timeout, const JsonValue& id) {
  auto refuse = [](std::shared_ptr<http::Client> client, http::Request request) -> asio::awaitable<void> {
    (void)co_await client->post(std::move(request));
  };
  http::Request request = message_request(url, to_json_text(method_not_found_json(id)), timeout, session);
  spawn_task("mcp http refusal", refuse(std::move(client), std::move(request)));
}

bool is_event_stream(const http::Outcome& head) {
  return std::string(head.header("content-type").value_or("")).find("text/event-stream") != std::string::npos;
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

// How one body ended for a request: `decided` holds the request's outcome (its reply, or nothing for a
// notification, or a failure); without it an event stream ended before the reply, cleanly or cut off
// (`cut` then says how).
struct BodyRead {
  std::optional<Result<std::optional<JsonRpcResponse>, McpError>> decided;
  std::optional<std::string> cut;
};

// Reads the body of a 2xx answer for the reply to `awaited` (a notification, or the session's own stream,
// awaits none): in an event stream, the first event that carries it, refusing the server's own requests among
// the events (`refuse` gets their ids) and passing its notifications over; in a plain JSON body, the whole
// body. `buffer` and `events` are borrowed until the awaitable completes; `events` may carry on from an
// earlier body of the same stream.
asio::awaitable<BodyRead> read_reply(BodyBuffer& buffer, bool event_stream, std::optional<std::uint64_t> awaited,
                                     const std::function<void(const JsonValue&)>& refuse, SseReader& events) {
  std::string whole;
  // Looks at one event's data: the awaited reply ends the exchange; a request of the server is refused.
  auto take_event = [&](const std::string& data) -> std::optional<Result<JsonRpcResponse, McpError>> {
    auto parsed = parse_json(data, kMaxMessageDepth);
    if (!parsed) {
      // Junk (and the empty data of a priming event) is passed over; the awaited reply that cannot be read
      // fails the request at once.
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
  auto decided = [](Result<std::optional<JsonRpcResponse>, McpError> outcome) {
    return BodyRead{std::move(outcome), std::nullopt};
  };

  auto read_failure = [event_stream](const std::string& text) {
    return http_error((event_stream ? "Read error: " : "Read body error: ") + text);
  };

  std::optional<std::string> cut;
  for (;;) {
    BodyBuffer::Taken taken = co_await buffer.next();
    if (taken.overflow) {
      co_return decided(fail(read_failure("body larger than " + std::to_string(kMaxBodyBytes) + " bytes")));
    }
    if (event_stream) {
      for (const std::string& data : events.feed(taken.bytes)) {
        if (auto reply = take_event(data)) co_return decided(found(std::move(*reply)));
      }
    } else {
      whole += taken.bytes;
    }
    if (taken.failure) {
      if (!event_stream) co_return decided(fail(read_failure(*taken.failure)));
      cut = std::move(taken.failure);
      break;
    }
    if (taken.ended) break;
  }

  if (cut) co_return BodyRead{std::nullopt, std::move(cut)};
  if (!awaited) co_return decided(std::optional<JsonRpcResponse>());
  if (event_stream) {
    if (auto last = events.finish()) {
      if (auto reply = take_event(*last)) co_return decided(found(std::move(*reply)));
    }
    co_return BodyRead{};
  }
  auto parsed = parse_json(whole, kMaxMessageDepth);
  if (!parsed) {
    co_return decided(fail(McpError::protocol("HTTP response parse error: " + parsed.error().display())));
  }
  // A plain JSON body is the reply to this POST: one message is taken as it stands, a batch by its id.
  if (auto reply = reply_among(*parsed, *awaited, !parsed->is_array())) co_return decided(found(std::move(*reply)));
  co_return decided(
      fail(McpError::protocol("HTTP response parse error: no reply to request id=" + std::to_string(*awaited))));
}

}  // namespace

// The session's own event stream, read by a task of its own that holds this and never the transport, so that
// releasing the transport is never held up by it.
struct detail_http::SessionStream {
  SessionStream(std::shared_ptr<http::Client> client, std::string url, std::optional<std::string> session,
                std::chrono::milliseconds refusal_timeout)
      : client(std::move(client)), url(std::move(url)), session(std::move(session)),
        refusal_timeout(refusal_timeout), opened(shared_runtime().workers(), 1) {}

  const std::shared_ptr<http::Client> client;
  const std::string url;
  const std::optional<std::string> session;
  const std::chrono::milliseconds refusal_timeout;
  // Told once the first GET has its answer (or failed), so that the handshake may wait for the stream.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> opened;
  std::atomic<bool> closed{false};

  // The reader's task; a close that came first cancels it at once.
  void started(TaskHandle reader) {
    std::lock_guard lock(mutex);
    task = std::move(reader);
    if (closed.load()) task.cancel();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed.store(true);
    task.cancel();
  }

 private:
  std::mutex mutex;
  TaskHandle task;
};

namespace {

using detail_http::SessionStream;

// Waits `limit`; false when the waiting coroutine was cancelled meanwhile.
asio::awaitable<bool> pause(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads the session's own stream: the server's requests are refused as they come, its notifications passed
// over. A stream that ends is opened again after the server's "retry" (from its last event id, if any), unless
// several in a row brought no new event; a GET that fails (405: the server offers no stream) ends the reading.
asio::awaitable<void> read_session_stream(std::shared_ptr<SessionStream> stream) {
  struct Told {
    SessionStream& stream;
    ~Told() { stream.opened.try_send(asio::error_code{}, 0); }
  } told{*stream};
  std::function<void(const JsonValue&)> refuse = [stream](const JsonValue& id) {
    refuse_request(stream->client, stream->url, stream->session, stream->refusal_timeout, id);
  };
  auto executor = co_await asio::this_coro::executor;
  SseReader events;
  int fruitless = 0;
  while (!stream->closed.load()) {
    auto buffer = std::make_shared<BodyBuffer>(executor);
    struct Stop {
      BodyBuffer& buffer;
      ~Stop() { buffer.stop(); }
    } stop{*buffer};
    http::Request request = stream_request(stream->url, stream->session, events.last_event_id());
    auto opening = stream->client->post_streamed(std::move(request), buffer);
    const http::Outcome head = co_await std::move(opening);
    stream->opened.try_send(asio::error_code{}, 0);
    if (head.kind != http::OutcomeKind::Responded || head.status < 200 || head.status > 299 ||
        !is_event_stream(head)) {
      if (head.kind == http::OutcomeKind::Responded && head.status == 405) {
        TRYX_DEBUG(kLogTarget, "{} offers no event stream of its own", http::redacted_url(stream->url));
      } else if (head.kind != http::OutcomeKind::Cancelled) {
        TRYX_DEBUG(kLogTarget, "event stream of {} not opened: status {} {}", http::redacted_url(stream->url),
                   head.status, head.error_text);
      }
      co_return;
    }
    const auto last_before = events.last_event_id();
    events.continue_stream();
    auto reading = read_reply(*buffer, true, std::nullopt, refuse, events);
    (void)co_await std::move(reading);
    if (stream->closed.load()) co_return;
    fruitless = events.last_event_id() != last_before ? 0 : fruitless + 1;
    if (fruitless >= kMaxReconnections) {
      TRYX_DEBUG(kLogTarget, "event stream of {} left closed after {} reconnections without news",
                 http::redacted_url(stream->url), fruitless);
      co_return;
    }
    if (!co_await pause(events.retry().value_or(kDefaultRetry))) co_return;
  }
}

// Ends the session at the server; nobody waits for the answer.
void delete_session(std::shared_ptr<http::Client> client, std::string url, std::string session,
                    std::chrono::milliseconds timeout) {
  auto remove = [](std::shared_ptr<http::Client> client, http::Request request) -> asio::awaitable<void> {
    (void)co_await client->post(std::move(request));
  };
  http::Request request{std::move(url), {{"mcp-session-id", std::move(session)}}, {}, timeout};
  request.method = http::Method::Delete;
  spawn_task("mcp http session end", remove(std::move(client), std::move(request)));
}

}  // namespace

HttpTransport::HttpTransport(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout), client_(http::Client::create(timeout)) {}

HttpTransport::~HttpTransport() { end_session(); }

void HttpTransport::end_session() {
  std::shared_ptr<SessionStream> stream;
  std::optional<std::string> session;
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    stream = std::exchange(stream_, nullptr);
    session = std::exchange(session_id_, std::nullopt);
    origin = std::exchange(session_origin_, {});
  }
  if (stream) stream->close();
  // The session id belongs to the origin that gave it; the endpoint is told only when that is its own.
  const auto target = http::resolve_url(url_, url_);
  if (session && target && target->origin == origin) delete_session(client_, url_, std::move(*session), timeout_);
}

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

asio::awaitable<Result<JsonRpcResponse, McpError>> HttpTransport::exchange(std::uint64_t id, std::string method,
                                                                           std::optional<JsonValue> params,
                                                                           std::chrono::milliseconds timeout) {
  // Only this limit ends the exchange (its transfers have no deadline of their own), so a time-out always
  // reads the same, however far the reply had come.
  auto operation = post(to_json_text(request_json(id, method, params)), id);
  auto outcome = co_await with_timeout(std::move(operation), timeout);
  if (!outcome) co_return fail(McpError::timeout(timeout_text(id, method, timeout)));
  auto& reply = *outcome;
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(**reply);
}

asio::awaitable<Result<void, McpError>> HttpTransport::notify(JsonValue message) {
  const std::string method = message.value("method", std::string());
  auto operation = post(to_json_text(message), std::nullopt);
  auto sent = co_await with_timeout(std::move(operation), timeout_);
  if (!sent) co_return fail(McpError::timeout("no answer to " + method + " within " + limit_text(timeout_)));
  if (!*sent) co_return fail(std::move(sent->error()));
  co_return Result<void, McpError>{};
}

asio::awaitable<void> HttpTransport::session_started() {
  std::shared_ptr<SessionStream> stream;
  std::shared_ptr<SessionStream> old;
  {
    std::lock_guard lock(mutex_);
    const auto target = http::resolve_url(url_, url_);
    const bool home = target && target->origin == session_origin_;
    stream = std::make_shared<SessionStream>(client_, url_, home ? session_id_ : std::nullopt, timeout_);
    old = std::exchange(stream_, stream);
  }
  if (old) old->close();
  stream->started(spawn_task("mcp http event stream", read_session_stream(stream)));
  // The server's first requests may follow at once: they need the stream open.
  auto opened = stream->opened.async_receive(as_tuple(asio::use_awaitable));
  (void)co_await with_timeout(std::move(opened), timeout_);
}

asio::awaitable<Result<void, McpError>> HttpTransport::reconnect() {
  end_session();
  co_return Result<void, McpError>{};
}

void HttpTransport::refuse_server_request(const std::string& url, const std::string& origin, const JsonValue& id) {
  std::optional<std::string> session;
  {
    std::lock_guard lock(mutex_);
    if (origin == session_origin_) session = session_id_;
  }
  refuse_request(client_, url, session, timeout_, id);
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
    http::Request request = message_request(url, body, kNoDeadline, session);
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

  const bool event_stream = is_event_stream(head);
  // Named before its co_await (the co_await rule in common/runtime.hpp).
  std::function<void(const JsonValue&)> refuse = [this, url, origin](const JsonValue& id) {
    refuse_server_request(url, origin, id);
  };
  SseReader events;
  int fruitless = 0;
  std::optional<std::string> resumed_from;
  for (;;) {
    auto reading = read_reply(*buffer, event_stream, awaited, refuse, events);
    BodyRead read = co_await std::move(reading);
    if (read.decided) co_return std::move(*read.decided);
    auto no_reply = [&](const std::string& why) {
      if (read.cut && why.empty()) return http_error("Read error: " + *read.cut);
      return http_error("No reply to request id=" + std::to_string(awaited.value_or(0)) + " in SSE stream" + why);
    };
    // A stream that ended before its reply is resumed from its last event, as the server's ids allow.
    const auto last_event_id = events.last_event_id();
    if (!awaited || !last_event_id) co_return fail(no_reply(""));
    if (last_event_id != resumed_from) fruitless = 0;
    resumed_from = last_event_id;
    for (;;) {
      if (++fruitless > kMaxReconnections) {
        co_return fail(no_reply(" (resumed " + std::to_string(kMaxReconnections) + " times without news)"));
      }
      if (!co_await pause(events.retry().value_or(kDefaultRetry))) co_return fail(http_error("Request error: cancelled"));
      buffer->stop();
      buffer = std::make_shared<BodyBuffer>(executor);
      http::Request request = stream_request(url, session, last_event_id);
      auto resuming = client_->post_streamed(std::move(request), buffer);
      head = co_await std::move(resuming);
      if (head.kind == http::OutcomeKind::Responded && head.status == 405) {
        co_return fail(no_reply(" (the server does not resume streams: HTTP 405)"));
      }
      // A connection that failed is tried again; an answer that is not a stream ends the request.
      if (head.kind == http::OutcomeKind::SendFailed) continue;
      if (auto failure = head_failure(head, std::nullopt)) co_return fail(std::move(*failure));
      if (!is_event_stream(head)) co_return fail(no_reply(" (resumed without an event stream)"));
      break;
    }
    events.continue_stream();
  }
}

std::shared_ptr<McpClient> McpClient::connect_http(std::string url, ClientOptions options) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return std::make_shared<McpClient>(std::make_shared<HttpTransport>(std::move(url), options.request_timeout),
                                     options);
}

}  // namespace tryx::mcp
