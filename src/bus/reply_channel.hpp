// The reply channel of one streamed query: a stream handler queues reply texts from any thread while the
// serving loop forwards them to the querier.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "bus/bus_error.hpp"
#include "bus/channel.hpp"

namespace tryx::bus {

// The last item of a stream: queued once the stream handler has returned, with its failure if it failed.
struct StreamEnd {
  std::optional<BusError> error;
};

using ReplyItem = std::variant<std::string, StreamEnd>;

class ReplyChannel {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit ReplyChannel(asio::any_io_executor executor) : channel_(std::move(executor), kCapacity) {}

  // Queues one reply text, blocking the calling thread while the channel is full. False once the stream
  // has ended or the serving loop has stopped reading; the text is then dropped.
  bool send(std::string text) {
    if (ended_.load(std::memory_order_acquire)) return false;
    return channel_.send_blocking(std::move(text));
  }

  // Ends the stream after the items already queued; every later send fails. Called once the handler returned.
  void finish(std::optional<BusError> error) {
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    channel_.send_blocking(StreamEnd{std::move(error)});
  }

  // As finish, from a coroutine: waits for room without blocking its thread.
  asio::awaitable<void> finish_async(std::optional<BusError> error) {
    if (ended_.exchange(true, std::memory_order_acq_rel)) co_return;
    auto send = channel_.send(StreamEnd{std::move(error)});
    co_await std::move(send);
  }

  // The serving loop's side: the next item, or nothing once the channel is closed.
  asio::awaitable<std::optional<ReplyItem>> receive() { return channel_.receive(); }

  // Releases the receiving end: queued items are dropped and every waiting or later send fails.
  void close() {
    ended_.store(true, std::memory_order_release);
    channel_.close();
  }

 private:
  std::atomic<bool> ended_{false};
  BoundedChannel<ReplyItem> channel_;
};

}  // namespace tryx::bus
