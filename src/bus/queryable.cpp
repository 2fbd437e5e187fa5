// Declaring queryables and the serving loop that answers their queries one at a time.
#include "bus/queryable.hpp"

#include "bus/text_payload.hpp"
#include "common/runtime.hpp"
#include "logging/log.hpp"

namespace tryx::bus {
namespace {

constexpr const char* kTarget = "bus::queryable";

void send_error_reply(const zenoh::Query& query, const std::string& text) {
  auto sent = query.reply_err(zenoh::bytes_of(text));
  if (!sent) TRYX_WARN(kTarget, "error reply refused: {}", sent.error().message);
}

// The request text of a query, or the error that the querier is told instead.
Result<std::string, BusError> request_of(const zenoh::Query& query) {
  // Read from the pieces it arrived in: a large request is copied once, into its text.
  auto payload = query.payload_pieces();
  if (!payload) return fail(BusError::query("No payload in query"));
  auto text = decode_payload(std::span<const std::span<const std::uint8_t>>(*payload));
  if (!text) return fail(BusError::serialization(text.error().message));
  return std::move(*text);
}

asio::awaitable<void> answer_single(const zenoh::Query& query, const std::string& key, std::string request,
                                    const QueryHandler& handler) {
  // Every operation is made before its co_await (the co_await rule in common/runtime.hpp).
  auto handling = handler(std::move(request));
  auto answer = co_await std::move(handling);
  if (!answer) {
    send_error_reply(query, "Handler error: " + answer.error().display());
    co_return;
  }
  auto sent = query.reply(key, std::move(*answer));
  if (!sent) TRYX_WARN(kTarget, "reply on '{}' refused: {}", key, sent.error().message);
}

// Runs the stream handler as a task of its own and forwards its replies while it runs; the stream ends
// when the handler has completed and its queued replies have been sent.
asio::awaitable<void> answer_stream(const zenoh::Query& query, const std::string& key, std::string request,
                                    std::shared_ptr<StreamQueryHandler> handler) {
  auto replies = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor);
  struct CloseOnExit {
    std::shared_ptr<ReplyChannel> replies;
    ~CloseOnExit() { replies->close(); }
  } close_on_exit{replies};

  spawn_task("bus stream handler", [](std::shared_ptr<StreamQueryHandler> handler, std::string request,
                           std::shared_ptr<ReplyChannel> replies) -> asio::awaitable<void> {
    auto handling = (*handler)(std::move(request), replies);
    auto failure = co_await std::move(handling);
    auto finish = replies->finish_async(std::move(failure));
    co_await std::move(finish);
  }(std::move(handler), std::move(request), replies));

  while (auto item = co_await replies->receive()) {
    if (auto* end = std::get_if<StreamEnd>(&*item)) {
      if (end->error) send_error_reply(query, "Stream handler error: " + end->error->display());
      break;
    }
    auto encoded = encode_payload_buffer(std::get<std::string>(*item));
    if (!encoded) {
      send_error_reply(query,
                       "Stream handler error: " + BusError::serialization(encoded.error().message).display());
      break;
    }
    auto sent = query.reply(key, std::move(*encoded));
    if (!sent) {
      send_error_reply(query, "Reply error: " + sent.error().message);
      break;
    }
  }
}

}  // namespace

Result<zenoh::Buffer, BusError> reply_payload(std::string_view text) {
  auto encoded = encode_payload_buffer(text);
  if (!encoded) return fail(BusError::serialization(encoded.error().message));
  return std::move(*encoded);
}

namespace {

// Answers one query through the handler, or the stream handler, installed.
asio::awaitable<void> answer(const zenoh::Query& query, const std::string& key,
                             const std::shared_ptr<QueryHandler>& handler,
                             const std::shared_ptr<StreamQueryHandler>& stream_handler) {
  if (!stream_handler && !handler) co_return;
  auto request = request_of(query);
  if (!request) {
    send_error_reply(query, "Handler error: " + request.error().display());
    co_return;
  }
  if (stream_handler) {
    auto answering = answer_stream(query, key, std::move(*request), stream_handler);
    co_await std::move(answering);
  } else {
    auto answering = answer_single(query, key, std::move(*request), *handler);
    co_await std::move(answering);
  }
}

// Takes the queries one at a time, in arrival order: the next only once the previous one was answered. A query
// already queued when one is answered is taken on the same thread, with no wake-up in between. Holds a share of
// the session, which stays open while it serves.
asio::awaitable<void> serve(zenoh::Queryable queryable, zenoh::Session session, std::string key,
                            std::shared_ptr<QueryHandler> handler, std::shared_ptr<StreamQueryHandler> stream_handler) {
  // Ends when the channel ends, or when the owner cancels the task (the wait then reports no query).
  for (;;) {
    auto receiving = queryable.queries().recv_async();
    auto received = co_await std::move(receiving);
    if (!received.has_item()) break;
    const zenoh::Query query = std::move(*received.item);
    auto answering = answer(query, key, handler, stream_handler);
    co_await std::move(answering);
  }
}

}  // namespace

BusQueryable::~BusQueryable() { task_.cancel(); }

Result<void, BusError> BusQueryable::declare(const zenoh::Session& session) {
  // Refused at once, like the served agent's requests beyond its limit: the caller learns why, and the messaging
  // layer's thread goes on reading the link.
  static const std::string busy =
      "Handler error: busy: " + std::to_string(zenoh::kFifoCapacity) + " calls are waiting";
  auto declared = session.declare_queryable(key_, [](const zenoh::Query& query) { send_error_reply(query, busy); });
  if (!declared) return fail(BusError::query(declared.error().message));
  declared_ = std::move(*declared);
  session_ = session;
  return {};
}

Result<void, BusError> BusQueryable::start() {
  if (!declared_) return fail(BusError::not_connected());
  zenoh::Queryable queryable = std::move(*declared_);
  declared_.reset();
  if (started_.exchange(true, std::memory_order_acq_rel)) return fail(BusError::already_started());
  // Handlers are user code: the loop runs on that pool, so a query is answered on the thread that it wakes,
  // with no hand-over between taking the query, calling the handler and sending the reply.
  task_ = spawn_task("bus queryable serve loop",
                     serve(std::move(queryable), *session_, key_, std::move(handler_), std::move(stream_handler_)),
                     shared_runtime().user_code());
  return {};
}

}  // namespace tryx::bus
