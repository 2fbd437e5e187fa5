// Queries: one text out, the first successful reply back, or every reply as a stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <string>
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

struct BusQuery {
  std::string topic;
  std::optional<zenoh::Session> session;

  // One text out, the first successful reply's text back.
  asio::awaitable<Result<std::string, BusError>> call(std::string payload) const;
  asio::awaitable<Result<std::string, BusError>> call_with_timeout(std::string payload,
                                                                   std::chrono::milliseconds timeout) const;

  // Why a call has no reply text, or its first successful reply's text.
  using CallDone = std::function<void(Result<std::string, BusError>)>;
  // One text out; once the query has ended, `done` gets the first successful reply's text. `done` runs exactly
  // once: on a Zenoh thread (or the thread of a local replier), or here when the query cannot be sent. Nothing
  // waits meanwhile: the caller may be a thread that must not block.
  void start_call(std::string_view payload, std::optional<std::chrono::milliseconds> timeout, CallDone done) const;

  // Sends the payload with no consolidation and starts forwarding every reply into a new stream.
  // A payload that cannot be encoded fails with Serialization.
  Result<std::shared_ptr<QueryStream>, BusError> stream(std::string_view payload) const;

 private:
  asio::awaitable<Result<std::string, BusError>> call_impl(std::string payload,
                                                           std::optional<std::chrono::milliseconds> timeout) const;
};

// What a get that wants one answer heard once it ended: the first successful reply's text (or why that reply
// did not decode) and the text of the last error reply.
struct FirstReply {
  std::optional<Result<std::string, PayloadError>> first;
  std::optional<std::string> refusal;
};

// Sends `payload` to `selector` and, once the query has ended, hands `done` what it heard; `done` runs exactly
// once, on a Zenoh thread (or the thread of a local replier), and never when the query cannot be sent: that
// failure is returned here instead. Nothing waits meanwhile.
zenoh::ZResult<void> start_first_reply_get(const zenoh::Session& session, std::string_view selector,
                                           zenoh::Buffer payload, const zenoh::GetOptions& options,
                                           std::function<void(FirstReply)> done);

// BusQuery::start_call on `session` and `topic`, for callers that keep both themselves (no copy per call).
void start_query_call(const zenoh::Session& session, std::string_view topic, std::string_view payload,
                      std::optional<std::chrono::milliseconds> timeout, BusQuery::CallDone done);

// A time-out in milliseconds for a query, clamped to what the layer's clock can hold.
std::chrono::milliseconds query_timeout_from_ms(std::uint64_t timeout_ms) noexcept;

}  // namespace tryx::bus
