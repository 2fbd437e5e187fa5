// The receiving end of the FIFO channels into which the messaging layer delivers samples, queries and replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace tryx::zenoh {

// Room of every delivery channel. A full sample or reply channel blocks the layer's delivering thread until room
// is made; a full query channel turns the query away (Session::declare_queryable).
inline constexpr std::size_t kFifoCapacity = 256;

// While one lives on a thread, deliveries made on that thread (a local put reaching a local subscriber, a local
// get reaching a local queryable, in the putting or getting thread) never wait for room and are never turned
// away: a full channel takes the item beyond its room instead. For puts
// made on a thread that the receiving side itself needs (an event loop's thread), where waiting would never end.
class NoWaitDeliveries {
 public:
  NoWaitDeliveries() noexcept : previous_(active_) { active_ = true; }
  ~NoWaitDeliveries() { active_ = previous_; }
  NoWaitDeliveries(const NoWaitDeliveries&) = delete;
  NoWaitDeliveries& operator=(const NoWaitDeliveries&) = delete;
  static bool active() noexcept { return active_; }

 private:
  bool previous_;
  static inline thread_local bool active_ = false;
};

enum class RecvStatus {
  item,       // `item` holds the next item
  empty,      // try_recv only: nothing queued, the channel goes on
  timeout,    // the time ran out first
  closed,     // the channel has ended and every queued item has been taken
  cancelled,  // the awaiting coroutine was cancelled; nothing was taken
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> item;

  bool has_item() const noexcept { return status == RecvStatus::item; }
};

template <class T>
class FifoState;

// A shared handle on one channel: copies receive from the same queue, each item goes to one receiver,
// in arrival order. The channel ends once its sending side is gone (the declaration was undeclared, the
// query ended, or the session closed) and the items queued before that have been taken. When the last
// receiving copy is released, queued and later items are dropped (a dropped query is thereby released).
// All members may be called from any thread.
template <class T>
class FifoReceiver {
 public:
  explicit FifoReceiver(std::shared_ptr<FifoState<T>> state);

  // Blocks until an item arrives (returned) or the channel has ended (nullopt).
  std::optional<T> recv() const;
  // Blocks at most `timeout`: item, timeout or closed. A queued item is returned even with a zero timeout.
  Received<T> recv_for(std::chrono::nanoseconds timeout) const;
  // Never blocks: item, empty or closed.
  Received<T> try_recv() const;

  // Awaits the next item from a coroutine without blocking its thread: item, closed or, when the
  // coroutine's cancellation slot fires, cancelled (nothing is lost: an item not yet taken stays queued).
  asio::awaitable<Received<T>> recv_async() const;
  // As recv_async, bounded by `timeout` (counted from the call): item, closed, timeout or cancelled.
  asio::awaitable<Received<T>> recv_async_for(std::chrono::nanoseconds timeout) const;

  // True once the channel has ended and nothing is left in it.
  bool ended() const;
  std::size_t queued() const;

 private:
  struct Share;
  std::shared_ptr<Share> share_;
};

}  // namespace tryx::zenoh
