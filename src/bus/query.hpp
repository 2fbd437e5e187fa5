// Queries: one text out, the first successful reply back, or every reply as a stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "bus/channel.hpp"
#include "bus/given_back.hpp"
#include "bus/text_payload.hpp"
#include "common/async_lock.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// The Query error of a query that ended without a successful reply.
inline constexpr const char* kNoRepliesMessage =
    "No replies received \u2014 query may have timed out or no callable is listening";

// What an error reply says: its payload when that is UTF-8 text (the layer's "Timeout" for a query cut by
// its time-out, a serving handler's error text), else its size and encoding.
std::string error_reply_text(const zenoh::Reply& reply);

// One item of a streamed query: a successful reply's payload (not yet decoded), an error reply, or the end.
struct QueryStreamEnd {};
using QueryStreamItem = std::variant<Bytes, BusError, QueryStreamEnd>;

// The receiving side of a streamed query, fed by a forwarding task. Releasing it makes the forwarding task
// discard the rest of the replies.
class QueryStream {
 public:
  static constexpr std::size_t kCapacity = 32;

  enum class Status { text, error, complete, exhausted };
  struct Next {
    Status status;
    std::string text;  // the reply text, or the error's display text
  };

  QueryStream();
  QueryStream(const QueryStream&) = delete;
  QueryStream& operator=(const QueryStream&) = delete;
  // Closes the channel: the forwarding task then discards what is left of the query.
  ~QueryStream() { channel_->close(); }

  // The next reply; serves one caller at a time, in the order they asked.
  asio::awaitable<Next> next();
  // A place in the queue of callers, taken now (so calls are served in the order they were made).
  AsyncLock::Turn reserve() { return lock_.reserve(); }
  // The next reply for the caller holding `turn`, with the lock still held: the caller releases it once the
  // reply was handed over, or after giving a text back.
  asio::awaitable<std::pair<Next, AsyncLock::Guard>> next(AsyncLock::Turn turn);
  // Puts a reply text that could not be handed over back in front of the others; any thread.
  void give_back(std::string text);

  const std::shared_ptr<BoundedChannel<QueryStreamItem>>& channel() const noexcept { return channel_; }

 private:
  asio::awaitable<Next> next_locked();

  AsyncLock lock_;
  bool finished_ = false;
  GivenBackTexts given_back_;
  std::shared_ptr<BoundedChannel<QueryStreamItem>> channel_;
};

// What a get that wants one answer heard once it ended: the first successful reply's text (or why that reply
// did not decode), the text of the first error reply a replier sent, and whether the layer cut the query at its
// time-out (its own error reply, "Timeout", which is not counted as a replier's).
struct FirstReply {
  std::optional<Result<std::string, PayloadError>> first;
  std::optional<std::string> refusal;
  bool timed_out = false;

  // Takes one reply into account, as the layer delivered it: successful or not, its payload (in the pieces it
  // arrived in) and, for an error reply, its encoding.
  void hear(bool ok, std::span<const zenoh::BytesView> payload, std::string_view encoding);
};

// What a call makes of what it heard: the first successful reply's text (Serialization when it is no
// TextPayload); with none, a Query error carrying the first error reply's text (a serving handler's failure:
// "Handler error: ..."); with neither, the Query error kNoRepliesMessage (nobody answered, or the time-out
// passed first).
Result<std::string, BusError> call_outcome(FirstReply heard);

// Sends `payload` to `selector` and, once the query has ended, hands `done` what it heard; `done` runs exactly
// once, on a Zenoh thread (or the thread of a local replier), and never when the query cannot be sent: that
// failure is returned here instead. Nothing waits meanwhile. The way the calls made from Python go
// (Query.query_text, Caller.call_text, AgentRpcClient); a call awaited by a coroutine reads a get's replies through
// FirstReply::hear as well (RpcTransport::call).
zenoh::ZResult<void> start_first_reply_get(const zenoh::Session& session, std::string_view selector,
                                           zenoh::Buffer payload, const zenoh::GetOptions& options,
                                           std::function<void(FirstReply)> done);

// Why a call has no reply text, or its first successful reply's text.
using CallDone = std::function<void(Result<std::string, BusError>)>;

// One text out to `topic`; once the query has ended, `done` gets its call_outcome. `done` runs exactly once: on
// a Zenoh thread (or the thread of a local replier), or here when the text cannot be encoded (Serialization)
// or the query cannot be sent (Session). Nothing waits meanwhile: the caller may be a thread that must not
// block.
void start_query_call(const zenoh::Session& session, std::string_view topic, std::string_view payload,
                      std::optional<std::chrono::milliseconds> timeout, CallDone done);

struct BusQuery {
  std::string topic;
  std::optional<zenoh::Session> session;

  // start_query_call on the topic; NotConnected without a session (after a text that cannot be encoded).
  void start_call(std::string_view payload, std::optional<std::chrono::milliseconds> timeout, CallDone done) const;

  // Sends the payload with no consolidation and starts forwarding every reply into a new stream.
  // A payload that cannot be encoded fails with Serialization.
  Result<std::shared_ptr<QueryStream>, BusError> stream(std::string_view payload) const;
};

// A time-out in milliseconds for a query, clamped to what the layer's clock can hold.
std::chrono::milliseconds query_timeout_from_ms(std::uint64_t timeout_ms) noexcept;

}  // namespace tryx::bus
