// Sending queries, gathering their replies and forwarding streamed replies.
#include "bus/query.hpp"

#include <mutex>

#include "bus/subscriber.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"

namespace tryx::bus {
namespace {

// Moves every reply of a streamed query into the stream, until the query ends or an error reply arrives.
// When the stream's reader is gone, the remaining replies are taken and discarded.
asio::awaitable<void> query_stream_forward_task(zenoh::FifoReceiver<zenoh::Reply> replies,
                                                std::shared_ptr<BoundedChannel<QueryStreamItem>> stream) {
  bool reader_gone = false;
  for (;;) {
    auto received = co_await replies.recv_async();
    if (!received.has_item()) break;
    if (reader_gone) continue;
    auto& reply = *received.item;
    // Every operation is made before its co_await (the co_await rule in common/runtime.hpp).
    if (!reply.ok) {
      auto send_error = stream->send(BusError::query(error_reply_text(reply)));
      co_await std::move(send_error);
      break;
    }
    auto send = stream->send(std::move(reply.payload));
    reader_gone = !co_await std::move(send);
  }
  auto send_end = stream->send(QueryStreamEnd{});
  co_await std::move(send_end);
}

// The layer's own error reply to a query cut by its time-out (see zenoh::Reply), whichever timer sent it: the
// querying session's, or that of a node routing the query (this process's included), whose timer for the same
// time-out may fire first. No handler of this bus sends it: their error replies carry a prefix.
bool is_layer_timeout(const zenoh::Reply& reply) {
  constexpr std::string_view kTimeout = "Timeout";
  return (reply.encoding == "zenoh/string" || reply.encoding == "zenoh/bytes") &&
         std::string_view(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size()) == kTimeout;
}

}  // namespace

std::string error_reply_text(const zenoh::Reply& reply) {
  std::string_view text(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
  if (!text.empty() && is_valid_utf8(text)) return std::string(text);
  return "query returned an error with a " + std::to_string(reply.payload.size()) +
         "-byte payload and encoding " + reply.encoding;
}

std::chrono::milliseconds query_timeout_from_ms(std::uint64_t timeout_ms) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait_from_ms(timeout_ms));
}

QueryStream::QueryStream()
    : channel_(std::make_shared<BoundedChannel<QueryStreamItem>>(shared_runtime().workers(), kCapacity)) {}

asio::awaitable<QueryStream::Next> QueryStream::next() {
  auto guard = co_await lock_.lock();
  auto taking = next_locked();
  co_return co_await std::move(taking);
}

asio::awaitable<std::pair<QueryStream::Next, AsyncLock::Guard>> QueryStream::next(AsyncLock::Turn turn) {
  auto acquiring = lock_.acquire(std::move(turn));
  auto guard = co_await std::move(acquiring);
  auto taking = next_locked();
  auto next = co_await std::move(taking);
  co_return std::pair{std::move(next), std::move(guard)};
}

void QueryStream::give_back(std::string text) { given_back_.push(std::move(text)); }

asio::awaitable<QueryStream::Next> QueryStream::next_locked() {
  if (auto text = given_back_.take()) co_return Next{Status::text, std::move(*text)};
  if (finished_) co_return Next{Status::exhausted, {}};
  auto item = co_await channel_->receive();
  if (!item || std::holds_alternative<QueryStreamEnd>(*item)) {
    finished_ = true;
    channel_->close();
    co_return Next{Status::complete, {}};
  }
  if (auto* error = std::get_if<BusError>(&*item)) co_return Next{Status::error, error->display()};
  auto text = decode_payload(std::get<Bytes>(*item));
  if (!text) co_return Next{Status::error, BusError::serialization(text.error().message).display()};
  co_return Next{Status::text, std::move(*text)};
}

void BusQuery::start_call(std::string_view payload, std::optional<std::chrono::milliseconds> timeout,
                          CallDone done) const {
  if (!session) {
    // A text that cannot be encoded is reported as such before the missing session.
    if (auto encoded = encode_payload(payload); !encoded)
      return done(fail(BusError::serialization(encoded.error().message)));
    return done(fail(BusError::not_connected()));
  }
  start_query_call(*session, topic, payload, timeout, std::move(done));
}

void FirstReply::hear(bool ok, std::span<const zenoh::BytesView> payload, std::string_view encoding) {
  if (ok) {
    if (!first) first = decode_payload(payload);
    return;
  }
  zenoh::Reply refused{false, {}, zenoh::join_pieces(payload), std::string(encoding)};
  if (is_layer_timeout(refused)) {
    timed_out = true;
  } else if (!refusal) {
    refusal = error_reply_text(refused);
  }
}

Result<std::string, BusError> call_outcome(FirstReply heard) {
  if (heard.first) {
    if (!*heard.first) return fail(BusError::serialization(heard.first->error().message));
    return std::move(heard.first->value());
  }
  // A handler's failure reaches its caller rather than the claim that nobody listens.
  if (heard.refusal) return fail(BusError::query(std::move(*heard.refusal)));
  return fail(BusError::query(kNoRepliesMessage));
}

zenoh::ZResult<void> start_first_reply_get(const zenoh::Session& session, std::string_view selector,
                                           zenoh::Buffer payload, const zenoh::GetOptions& options,
                                           std::function<void(FirstReply)> done) {
  // Filled by the reply callbacks, which the layer calls one at a time but possibly on different threads.
  struct Exchange {
    std::mutex mutex;
    FirstReply heard;
    std::function<void(FirstReply)> done;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->done = std::move(done);
  zenoh::ReplyCallbacks callbacks;
  callbacks.on_reply = [exchange](const zenoh::ReplyView& reply) {
    std::lock_guard lock(exchange->mutex);
    exchange->heard.hear(reply.ok, reply.payload, reply.encoding);
  };
  callbacks.on_end = [exchange] {
    FirstReply heard;
    {
      std::lock_guard lock(exchange->mutex);
      std::swap(heard, exchange->heard);
    }
    exchange->done(std::move(heard));
  };
  return session.get_each(selector, std::move(payload), options, std::move(callbacks));
}

void start_query_call(const zenoh::Session& session, std::string_view topic, std::string_view payload,
                      std::optional<std::chrono::milliseconds> timeout, CallDone done) {
  auto encoded = encode_to_send(payload);
  if (!encoded) return done(fail(std::move(encoded).error()));
  zenoh::GetOptions options;
  options.timeout = timeout;
  auto shared_done = std::make_shared<CallDone>(std::move(done));
  auto started = start_first_reply_get(session, topic, std::move(*encoded), options,
                                       [shared_done](FirstReply heard) { (*shared_done)(call_outcome(std::move(heard))); });
  if (!started) (*shared_done)(fail(BusError::session(started.error().message)));
}

Result<std::shared_ptr<QueryStream>, BusError> BusQuery::stream(std::string_view payload) const {
  auto encoded = encode_to_send(payload);
  if (!encoded) return fail(std::move(encoded).error());
  if (!session) return fail(BusError::not_connected());
  zenoh::GetOptions options;
  options.consolidation = zenoh::Consolidation::none;
  auto replies = session->get(topic, std::move(*encoded), options);
  if (!replies) return fail(BusError::session(replies.error().message));
  auto stream = std::make_shared<QueryStream>();
  spawn_task("bus query stream forward", query_stream_forward_task(std::move(*replies), stream->channel()));
  return stream;
}

}  // namespace tryx::bus
