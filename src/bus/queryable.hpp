// The serving side of queries: a queryable declared on one key expression and the task that answers
// each query it receives through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "bus/reply_channel.hpp"
#include "common/runtime.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// Answers one request text with one reply payload (a text's, see reply_payload) or an error. Called once per
// query, from the serving loop, never again before the earlier call has completed. The payload goes out as it is: a handler that holds its text elsewhere (a
// Python str) writes it straight into the payload, with no copy in between.
using QueryHandler = std::function<asio::awaitable<Result<zenoh::Buffer, BusError>>(std::string request)>;

// The reply payload of `text`; a Serialization error when it has none (too long, or no buffer to be had).
Result<zenoh::Buffer, BusError> reply_payload(std::string_view text);

// Answers one request text with any number of reply texts queued on `replies` while it runs; completes with
// the handler's failure, if any. The stream ends when it completes.
using StreamQueryHandler = std::function<asio::awaitable<std::optional<BusError>>(
    std::string request, std::shared_ptr<ReplyChannel> replies)>;

// The queryable record. Its owner declares and starts it while no other task uses it (under the owner's
// lock); the serving loop takes what it needs at the start and never touches the record.
class BusQueryable {
 public:
  explicit BusQueryable(std::string key) : key_(std::move(key)) {}
  BusQueryable(const BusQueryable&) = delete;
  BusQueryable& operator=(const BusQueryable&) = delete;
  // Aborts the serving loop, which withdraws the declaration and drops the queries still queued (a handler
  // running synchronously finishes first).
  ~BusQueryable();

  const std::string& key() const noexcept { return key_; }
  bool started() const noexcept { return started_.load(std::memory_order_acquire); }

  void set_handler(QueryHandler handler) { handler_ = std::make_shared<QueryHandler>(std::move(handler)); }
  void set_stream_handler(StreamQueryHandler handler) {
    stream_handler_ = std::make_shared<StreamQueryHandler>(std::move(handler));
  }

  // Declares the queryable on the key as written; a refusal is a Query error with the layer's text. Queries wait
  // in its channel of 256 until serving starts; a query that finds all 256 places taken is answered at once with
  // the error reply "Handler error: busy: 256 calls are waiting" (see zenoh::QueueFull). The record keeps its
  // share of the session.
  Result<void, BusError> declare(const zenoh::Session& session);

  // Starts serving with the installed handlers: one serving loop on the user-code pool, which answers one query
  // at a time in arrival order, so a handler never runs twice at once and holds at most one thread of that pool.
  // NotConnected without a declaration; AlreadyStarted (releasing the new declaration) when started before.
  Result<void, BusError> start();

 private:
  std::string key_;
  std::optional<zenoh::Session> session_;
  std::optional<zenoh::Queryable> declared_;
  std::shared_ptr<QueryHandler> handler_;
  std::shared_ptr<StreamQueryHandler> stream_handler_;
  // The serving loop, which owns the declaration from the start on.
  TaskHandle task_;
  std::atomic<bool> started_{false};
};

}  // namespace tryx::bus
