// The streamable HTTP transport: POSTs and their redirects, JSON and event-stream replies (resumed when cut
// short), the session id and the session's own stream.
#include "mcp/http_transport.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/json_tree.hpp"
#include "common/runtime.hpp"
#include "http/sse_reader.hpp"
#include "http/url.hpp"
#include "logging/log.hpp"
#include "mcp/client.hpp"
#include "mcp/http_body.hpp"

namespace tryx::mcp {
namespace {

using asio::experimental::as_tuple;
using detail_http::BodyBuffer;
using detail_http::ReadBody;
using http::SseReader;

constexpr const char* kLogTarget = "tryx::mcp::http";

// Redirects followed for one message before it fails.
constexpr int kMaxRedirects = 10;
// Resumptions in a row that bring no new event, for a reply's event stream, before the request fails; and
// attempts in a row that fail to open the session's own stream, before it is left closed.
constexpr int kMaxReconnections = 5;
// The wait before a reconnection when the server asked for none ("retry").
constexpr std::chrono::milliseconds kDefaultRetry{1000};
// A transfer without a deadline of its own: the request's time limit, or the stream's owner, ends it.
constexpr std::chrono::milliseconds kNoDeadline{0};
// How much of an error answer's body a failure text shows.
constexpr std::size_t kShownBodyBytes = 1024;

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

// A reply found in the body, as post() completes with it.
Result<std::optional<JsonRpcResponse>, McpError> found(Result<JsonRpcResponse, McpError> reply) {
  if (!reply) return fail(std::move(reply.error()));
  return std::optional<JsonRpcResponse>(std::move(reply).value());
}

// The reply with `id` among the messages of one JSON value (one message or a batch), read with the text of its
// numbers.
std::optional<Result<JsonRpcResponse, McpError>> reply_among(const JsonNode& value, std::uint64_t id, bool any_id) {
  auto consider = [&](const JsonNode& message) -> std::optional<Result<JsonRpcResponse, McpError>> {
    if (message.kind != JsonNode::Kind::Object || message.member("method") != nullptr) return std::nullopt;
    auto reply = read_json_rpc_response_tree(message);
    if (!reply) {
      const JsonNode* reply_id = message.member("id");
      if (reply_id != nullptr && reply_id->kind == JsonNode::Kind::Unsigned && reply_id->unsigned_value == id) {
        return Result<JsonRpcResponse, McpError>(fail(McpError::protocol("HTTP response parse error: " + reply.error())));
      }
      return std::nullopt;
    }
    if (any_id || reply->request_id() == id) return Result<JsonRpcResponse, McpError>(std::move(reply).value());
    return std::nullopt;
  };
  if (value.kind == JsonNode::Kind::Array) {
    for (const auto& message : value.items) {
      if (auto found = consider(message)) return found;
    }
    return std::nullopt;
  }
  return consider(value);
}

// The start of the server's body that a failure text carries after ": ", or nothing for an empty body.
std::string body_start(const http::Outcome& head) {
  if (head.body.empty()) return {};
  return ": " + http::shown_body(head.body, kShownBodyBytes);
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
                      "); restart the client to open a new one" + body_start(head))
        .session_gone();
  }
  return http_error("Request error: http status: " + std::to_string(head.status) + body_start(head));
}

// The server's JSON-RPC error answer to request `awaited` carried by a 400 or 404 (as a JSON body or in an
// event stream): some servers send a request's failure with such a status. It is that request's answer,
// not a sign that the session is gone; answers with a null or other id (a server's word on the session or
// on the HTTP request as a whole) are not.
std::optional<JsonRpcResponse> error_answer_in_body(const http::Outcome& head, std::optional<std::uint64_t> awaited) {
  if (!awaited || head.kind != http::OutcomeKind::Responded || (head.status != 400 && head.status != 404)) {
    return std::nullopt;
  }
  std::vector<std::string> messages;
  if (is_event_stream(head)) {
    SseReader events(kMaxEventBytes);
    messages = events.feed(head.body);
    if (auto last = events.finish()) messages.push_back(std::move(*last));
  } else {
    messages.push_back(head.body);
  }
  for (const std::string& text : messages) {
    auto parsed = parse_json_tree_within(text, kMaxMessageDepth);
    if (!parsed) continue;
    auto reply = reply_among(*parsed, *awaited, false);
    if (reply && *reply && (*reply)->error) return std::move(**reply);
  }
  return std::nullopt;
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
// the events (`refuse` gets their ids) and passing its notifications over, each event bounded by `events` and
// the stream not at all; in a plain JSON body, the whole body, at most kMaxBodyBytes. `buffer` and `events` are
// borrowed until the awaitable completes; `events` may carry on from an earlier body of the same stream.
asio::awaitable<BodyRead> read_reply(BodyBuffer& buffer, bool event_stream, std::optional<std::uint64_t> awaited,
                                     const std::function<void(const JsonValue&)>& refuse, SseReader& events) {
  std::string whole;
  // Looks at one event's data: the awaited reply ends the exchange; a request of the server is refused.
  auto take_event = [&](const std::string& data) -> std::optional<Result<JsonRpcResponse, McpError>> {
    std::string error;
    auto parsed = parse_json_tree_within(data, kMaxMessageDepth, &error);
    if (!parsed) {
      // Junk (and the empty data of a priming event) is passed over; the awaited reply that cannot be read
      // fails the request at once.
      if (!awaited || unreadable_reply_id(data) != awaited) return std::nullopt;
      return fail(McpError::protocol("HTTP response parse error: " + error));
    }
    if (parsed->kind == JsonNode::Kind::Object && parsed->member("method") != nullptr) {
      if (const JsonNode* id = parsed->member("id"); id != nullptr && id->kind != JsonNode::Kind::Null) {
        refuse(id->to_value());
      }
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
    if (event_stream) {
      for (const std::string& data : events.feed(taken.bytes)) {
        if (auto reply = take_event(data)) co_return decided(found(std::move(*reply)));
      }
      if (events.too_large()) {
        co_return decided(fail(read_failure("event larger than " + std::to_string(events.max_event_bytes()) + " bytes")));
      }
    } else {
      whole += taken.bytes;
      if (whole.size() > kMaxBodyBytes) {
        co_return decided(fail(read_failure("body larger than " + std::to_string(kMaxBodyBytes) + " bytes")));
      }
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
  std::string error;
  auto parsed = parse_json_tree_within(whole, kMaxMessageDepth, &error);
  if (!parsed) co_return decided(fail(McpError::protocol("HTTP response parse error: " + error)));
  // A plain JSON body is the reply to this POST: one message is taken as it stands, a batch by its id.
  const bool batch = parsed->kind == JsonNode::Kind::Array;
  if (auto reply = reply_among(*parsed, *awaited, !batch)) co_return decided(found(std::move(*reply)));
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
        refusal_timeout(refusal_timeout), opened(shared_runtime().workers(), 1),
        woken(shared_runtime().workers(), 1) {}

  const std::shared_ptr<http::Client> client;
  const std::string url;
  const std::optional<std::string> session;
  const std::chrono::milliseconds refusal_timeout;
  // Told once the first GET has its answer (or failed), so that the handshake may wait for the stream.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> opened;
  std::atomic<bool> closed{false};
  // Set when the server answered a request of the session since the latest attempt to open the stream
  // began; `woken` wakes a reader that left the stream closed.
  std::atomic<bool> answered{false};
  asio::experimental::concurrent_channel<void(asio::error_code, int)> woken;

  // Any thread: the server answered a request of this session.
  void request_answered() {
    answered.store(true);
    woken.try_send(asio::error_code{}, 0);
  }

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
// over. Every time the stream ends, however often, it is opened again after the server's "retry" (from its
// last event id, if any), as a server or proxy that closes idle streams expects. Attempts that fail (no
// connection, a status other than 2xx, an event past the bound) are tried again too; after several in a row
// the stream is left closed until the server answers a request of the session again, and then opened anew.
// A 405 (the server offers no stream) or a session the server no longer knows ends the reading for good.
asio::awaitable<void> read_session_stream(std::shared_ptr<SessionStream> stream) {
  struct Told {
    SessionStream& stream;
    ~Told() { stream.opened.try_send(asio::error_code{}, 0); }
  } told{*stream};
  std::function<void(const JsonValue&)> refuse = [stream](const JsonValue& id) {
    refuse_request(stream->client, stream->url, stream->session, stream->refusal_timeout, id);
  };
  auto executor = co_await asio::this_coro::executor;
  SseReader events(kMaxEventBytes);
  int failed = 0;
  while (!stream->closed.load()) {
    stream->answered.store(false);
    ReadBody body(executor);
    http::Request request = stream_request(stream->url, stream->session, events.last_event_id());
    auto opening = stream->client->post_streamed(std::move(request), body.sink());
    const http::Outcome head = co_await std::move(opening);
    stream->opened.try_send(asio::error_code{}, 0);
    const bool answered = head.kind == http::OutcomeKind::Responded;
    if (head.kind == http::OutcomeKind::Cancelled) co_return;
    if (answered && head.status == 405) {
      TRYX_DEBUG(kLogTarget, "{} offers no event stream of its own", http::redacted_url(stream->url));
      co_return;
    }
    if (answered && stream->session && (head.status == 404 || head.status == 400)) {
      TRYX_DEBUG(kLogTarget, "event stream of {} not opened: the session is gone (HTTP {})",
                 http::redacted_url(stream->url), head.status);
      co_return;
    }
    if (answered && head.status >= 200 && head.status <= 299 && is_event_stream(head)) {
      events.continue_stream();
      auto reading = read_reply(*body, true, std::nullopt, refuse, events);
      const BodyRead read = co_await std::move(reading);
      if (stream->closed.load()) co_return;
      // Only a stream cut for an event past the bound counts as failed; any other end is the server's.
      const bool too_large = read.decided && !*read.decided;
      if (too_large) TRYX_DEBUG(kLogTarget, "event stream of {}: {}", http::redacted_url(stream->url), read.decided->error().display());
      failed = too_large ? failed + 1 : 0;
    } else {
      ++failed;
      TRYX_DEBUG(kLogTarget, "event stream of {} not opened: status {} {}", http::redacted_url(stream->url),
                 head.status, head.error_text);
    }
    if (failed >= kMaxReconnections) {
      TRYX_DEBUG(kLogTarget, "event stream of {} left closed after {} failed attempts in a row, until a request "
                 "is answered", http::redacted_url(stream->url), failed);
      // An outage longer than the attempts: the first request answered afterwards shows the server is back.
      // A wake-up left over from before the latest attempt finds `answered` false and is passed over.
      while (!stream->answered.load()) {
        auto [ec, ignored] = co_await stream->woken.async_receive(as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      failed = 0;
      continue;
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

// The answer to one POST, where the redirects it followed ended.
struct PostAnswer {
  http::Outcome head;
  ReadBody body;
  std::string url;
  std::string origin;                  // "scheme://host:port" of `url`
  std::optional<std::string> session;  // the session id the POST carried
};

// POSTs `body` to `url`, and again with its body to the Location of every 307 or 308 answer. The session id
// goes only to the origin that gave it (`session_origin`), never to another host a redirect names.
asio::awaitable<Result<PostAnswer, McpError>> post_following_redirects(std::shared_ptr<http::Client> client,
                                                                       std::string url, std::string body,
                                                                       std::optional<std::string> known_session,
                                                                       std::string session_origin) {
  auto executor = co_await asio::this_coro::executor;
  for (int redirects = 0;; ++redirects) {
    const auto target = http::resolve_url(url, url);
    std::string origin = target ? target->origin : std::string();
    std::optional<std::string> session = origin == session_origin ? known_session : std::nullopt;
    ReadBody reading(executor);
    http::Request request = message_request(url, body, kNoDeadline, session);
    auto sending = client->post_streamed(std::move(request), reading.sink());
    http::Outcome head = co_await std::move(sending);
    // 307 and 308 repeat the POST with its body at the new place; other redirects would turn it into a GET.
    const bool redirected = head.kind == http::OutcomeKind::Responded && (head.status == 307 || head.status == 308);
    const auto location = head.header("location");
    if (!redirected || !location) {
      co_return PostAnswer{std::move(head), std::move(reading), std::move(url), std::move(origin), std::move(session)};
    }
    if (redirects == kMaxRedirects) {
      co_return fail(http_error("Request error: too many redirects (more than " + std::to_string(kMaxRedirects) + ")"));
    }
    auto next = http::resolve_url(url, std::string(*location));
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
      co_return fail(http_error("Request error: redirect to an unsupported URL: " + http::redacted_url(*location)));
    }
    url = next->url;
  }
}

// Opens `answer`'s event stream again from `last_event_id` after the server's "retry", as often as a
// connection fails; an answer that is not a stream fails the request. `fruitless` counts the resumptions in a
// row that brought no new event.
asio::awaitable<Result<void, McpError>> resume_reply_stream(http::Client& client, PostAnswer& answer,
                                                            const SseReader& events, int& fruitless,
                                                            const std::function<McpError(const std::string&)>& no_reply) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (++fruitless > kMaxReconnections) {
      co_return fail(no_reply(" (resumed " + std::to_string(kMaxReconnections) + " times without news)"));
    }
    if (!co_await pause(events.retry().value_or(kDefaultRetry))) co_return fail(http_error("Request error: cancelled"));
    answer.body = ReadBody(executor);
    http::Request request = stream_request(answer.url, answer.session, events.last_event_id());
    auto resuming = client.post_streamed(std::move(request), answer.body.sink());
    answer.head = co_await std::move(resuming);
    if (answer.head.kind == http::OutcomeKind::Responded && answer.head.status == 405) {
      co_return fail(no_reply(" (the server does not resume streams: HTTP 405" + body_start(answer.head) + ")"));
    }
    // A connection that failed is tried again; an answer that is not a stream ends the request.
    if (answer.head.kind == http::OutcomeKind::SendFailed) continue;
    if (auto failure = head_failure(answer.head, std::nullopt)) co_return fail(std::move(*failure));
    if (!is_event_stream(answer.head)) co_return fail(no_reply(" (resumed without an event stream)"));
    co_return Result<void, McpError>{};
  }
}

// Reads the answer's body for the reply to `awaited` (see read_reply); an event stream that ends before it,
// after an event with an id, is resumed from there.
asio::awaitable<Result<std::optional<JsonRpcResponse>, McpError>> read_resuming(
    std::shared_ptr<http::Client> client, PostAnswer answer, std::optional<std::uint64_t> awaited,
    std::function<void(const JsonValue&)> refuse) {
  const bool event_stream = is_event_stream(answer.head);
  SseReader events(kMaxEventBytes);
  int fruitless = 0;
  std::optional<std::string> resumed_from;
  for (;;) {
    auto reading = read_reply(*answer.body, event_stream, awaited, refuse, events);
    BodyRead read = co_await std::move(reading);
    if (read.decided) co_return std::move(*read.decided);
    std::function<McpError(const std::string&)> no_reply = [&read, awaited](const std::string& why) {
      if (read.cut && why.empty()) return http_error("Read error: " + *read.cut);
      return http_error("No reply to request id=" + std::to_string(awaited.value_or(0)) + " in SSE stream" + why);
    };
    const auto last_event_id = events.last_event_id();
    if (!awaited || !last_event_id) co_return fail(no_reply(""));
    if (last_event_id != resumed_from) fruitless = 0;
    resumed_from = last_event_id;
    auto resuming = resume_reply_stream(*client, answer, events, fruitless, no_reply);
    if (auto resumed = co_await std::move(resuming); !resumed) co_return fail(std::move(resumed.error()));
    events.continue_stream();
  }
}

}  // namespace

HttpTransport::HttpTransport(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout), client_(http::Client::create(timeout)) {}

HttpTransport::~HttpTransport() {
  // A forked copy that opened no session of its own has none to end (the one it inherited is the parent's).
  if (session_.find() != nullptr) end_session();
}

void HttpTransport::end_session() {
  std::shared_ptr<SessionStream> stream;
  std::optional<std::string> session;
  std::string origin;
  std::string url;
  {
    Session& here = this->session();
    std::lock_guard lock(here.mutex);
    stream = std::exchange(here.stream, nullptr);
    session = std::exchange(here.id, std::nullopt);
    origin = std::exchange(here.origin, {});
    url = std::exchange(here.answered_url, {});
  }
  if (stream) stream->close();
  if (url.empty()) url = url_;
  // The session id belongs to the origin that gave it; the DELETE goes where the POSTs were answered, and
  // only when that is the session's origin.
  const auto target = http::resolve_url(url, url);
  if (session && target && target->origin == origin) delete_session(client_, std::move(url), std::move(*session), timeout_);
}

asio::awaitable<Result<JsonRpcResponse, McpError>> HttpTransport::exchange(std::uint64_t id, std::string method,
                                                                           std::optional<WrittenJson> params,
                                                                           std::chrono::milliseconds timeout) {
  // Only this limit ends the exchange (its transfers have no deadline of their own), so a time-out always
  // reads the same, however far the reply had come.
  auto operation = post(sorted_request_text(id, method, params), id);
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
    Session& here = session();
    std::lock_guard lock(here.mutex);
    // The stream opens where the POSTs were answered (after their redirects), with the session id when that
    // is the session's origin.
    const std::string url = here.answered_url.empty() ? url_ : here.answered_url;
    const auto target = http::resolve_url(url, url);
    const bool home = target && target->origin == here.origin;
    stream = std::make_shared<SessionStream>(client_, url, home ? here.id : std::nullopt, timeout_);
    old = std::exchange(here.stream, stream);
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

void HttpTransport::remember_session(const http::Outcome& head, const std::string& url, const std::string& origin) {
  if (head.kind != http::OutcomeKind::Responded) return;
  Session& here = this->session();
  std::lock_guard lock(here.mutex);
  if (auto id = head.header("mcp-session-id"); id && valid_session_id(*id)) {
    here.id = std::string(*id);
    here.origin = origin;
  }
  if (!here.id || origin == here.origin) here.answered_url = url;
}

void HttpTransport::session_answered(const std::optional<std::string>& session) {
  std::shared_ptr<SessionStream> stream;
  {
    Session& here = this->session();
    std::lock_guard lock(here.mutex);
    stream = here.stream;
  }
  if (stream && stream->session == session) stream->request_answered();
}

void HttpTransport::refuse_server_request(const std::string& url, const std::string& origin, const JsonValue& id) {
  std::optional<std::string> session;
  {
    Session& here = this->session();
    std::lock_guard lock(here.mutex);
    if (origin == here.origin) session = here.id;
  }
  refuse_request(client_, url, session, timeout_, id);
}

asio::awaitable<Result<std::optional<JsonRpcResponse>, McpError>> HttpTransport::post(
    std::string body, std::optional<std::uint64_t> awaited) {
  std::optional<std::string> known_session;
  std::string session_origin;
  {
    Session& here = session();
    std::lock_guard lock(here.mutex);
    known_session = here.id;
    session_origin = here.origin;
  }
  auto sending = post_following_redirects(client_, url_, std::move(body), std::move(known_session),
                                          std::move(session_origin));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer.error()));
  remember_session(answer->head, answer->url, answer->origin);
  if (auto refused = error_answer_in_body(answer->head, awaited)) {
    co_return std::optional<JsonRpcResponse>(std::move(*refused));
  }
  if (auto failure = head_failure(answer->head, answer->session)) co_return fail(std::move(*failure));
  session_answered(answer->session);
  // Named before its co_await (the co_await rule in common/runtime.hpp).
  std::function<void(const JsonValue&)> refuse = [this, url = answer->url, origin = answer->origin](const JsonValue& id) {
    refuse_server_request(url, origin, id);
  };
  auto reading = read_resuming(client_, std::move(*answer), awaited, std::move(refuse));
  co_return co_await std::move(reading);
}

std::shared_ptr<McpClient> McpClient::connect_http(std::string url, ClientOptions options) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return std::make_shared<McpClient>(std::make_shared<HttpTransport>(std::move(url), options.request_timeout),
                                     options);
}

}  // namespace tryx::mcp
