// The shared state of one delivery channel: a bounded queue filled by the layer's callbacks, blocking and
// coroutine waits on the receiving side. Internal to the messaging layer's C++ wrapper.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>

#include "common/posted_completion.hpp"
#include "zenoh/fifo.hpp"

namespace tryx::zenoh {

template <class T>
class FifoState : public std::enable_shared_from_this<FifoState<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  // Sending side (the layer's callback). Waits while the queue is full and someone still receives;
  // with no receiver left the item is dropped at once. Wakes one waiting coroutine for the item: each takes
  // what is queued before it waits again, so nothing is left behind, and several receivers waiting on one
  // channel (a queryable's serving loops) are not all woken for one item.
  void push(T item) {
    std::unique_lock lock(mutex_);
    if (!NoWaitDeliveries::active()) {
      not_full_.wait(lock, [&] { return items_.size() < kFifoCapacity || receivers_gone_; });
    }
    enqueue(item, lock);
  }  // `item`, when dropped, is released here, outside the lock

  enum class Offered {
    queued,   // taken into the queue
    dropped,  // no receiver is left: the caller releases the item
    full,     // every place is taken: the item stays with the caller, who answers for it
  };

  // Sending side that never waits (a queryable's): queues the item when there is room, and otherwise leaves it
  // with the caller; on a thread that NoWaitDeliveries marks, the queue takes it beyond its room, as push does.
  Offered offer(T& item) {
    std::unique_lock lock(mutex_);
    if (!receivers_gone_ && items_.size() >= kFifoCapacity && !NoWaitDeliveries::active()) return Offered::full;
    return enqueue(item, lock) ? Offered::queued : Offered::dropped;
  }

  // The sending side is gone: receivers take what is queued, then see the end.
  void close() {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      woken = take_waiters_locked();
    }
    not_empty_.notify_all();
    complete_all(std::move(woken), {});
  }

  // The last receiving handle is gone: what is queued is dropped and a blocked sender is released.
  void drop_receivers() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receivers_gone_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
  }

  Received<T> try_pop() {
    std::unique_lock lock(mutex_);
    return pop_locked(lock);
  }

  // Blocks until an item, the end, or `deadline` when one is given.
  Received<T> pop_until(const Clock::time_point* deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) return {RecvStatus::timeout, std::nullopt};
    } else {
      not_empty_.wait(lock, ready);
    }
    return pop_locked(lock);
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Completes `handler` (signature void(std::error_code)) once an item is queued, the channel has ended,
  // `*expired` has been set, or the handler's cancellation slot fires (operation_aborted). Never completes
  // inline: the handler runs through its associated executor.
  template <class Handler>
  void start_wait(Handler handler, const std::shared_ptr<std::atomic<bool>>& expired) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = make_posted_completion(std::move(handler));
    std::unique_lock lock(mutex_);
    if (!items_.empty() || closed_ || (expired && expired->load())) {
      lock.unlock();
      waiter->complete({});
      return;
    }
    std::uint64_t id = ++next_waiter_id_;
    // Installed before the waiter is visible to senders, so the slot is never touched after the
    // waiter may have completed and its coroutine moved on.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(this->weak_from_this(), id);
    waiters_.emplace(id, std::move(waiter));
  }

  // Wakes every waiting coroutine (used when a time limit has passed).
  void wake_all() {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex_);
      woken = take_waiters_locked();
    }
    complete_all(std::move(woken), {});
  }

 private:
  using Waiter = PostedCompletion;

  struct CancelWaiter {
    std::weak_ptr<FifoState> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type) const {
      if (auto fifo = state.lock()) fifo->cancel_waiter(id);
    }
  };

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
    waiter->complete(asio::error::operation_aborted);
  }

  // Moves `item` into the queue and wakes one receiver for it, releasing `lock`; with no receiver left nothing
  // is queued (false) and `item` is left as it was.
  bool enqueue(T& item, std::unique_lock<std::mutex>& lock) {
    if (receivers_gone_) {
      lock.unlock();
      return false;
    }
    items_.push_back(std::move(item));
    std::unique_ptr<Waiter> woken;
    if (!waiters_.empty()) {
      woken = std::move(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
    }
    lock.unlock();
    not_empty_.notify_one();
    if (woken) woken->complete({});
    return true;
  }

  Received<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return {closed_ ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
    Received<T> out{RecvStatus::item, std::move(items_.front())};
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  std::vector<std::unique_ptr<Waiter>> take_waiters_locked() {
    std::vector<std::unique_ptr<Waiter>> out;
    out.reserve(waiters_.size());
    for (auto& [id, waiter] : waiters_) out.push_back(std::move(waiter));
    waiters_.clear();
    return out;
  }

  static void complete_all(std::vector<std::unique_ptr<Waiter>> waiters, std::error_code ec) {
    for (auto& waiter : waiters) waiter->complete(ec);
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receivers_gone_ = false;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  std::uint64_t next_waiter_id_ = 0;
};

// The context handed to the layer with a callback: owns a reference to the state; freed by on_drop.
template <class T>
struct FifoSink {
  std::shared_ptr<FifoState<T>> state;

  // A new sink for `state`, to be handed to the layer as a callback's ctx.
  static void* make(std::shared_ptr<FifoState<T>> state) { return new FifoSink{std::move(state)}; }

  // The body of an on_item callback: queues what `make_item` builds. Nothing unwinds into the layer: an
  // item that cannot be built (out of memory) is lost.
  template <class Make>
  static void push(void* ctx, Make&& make_item) noexcept {
    try {
      static_cast<FifoSink*>(ctx)->state->push(make_item());
    } catch (...) {
    }
  }

  // The on_drop callback: the sending side is gone, so the channel ends after what is queued.
  static void drop(void* ctx) noexcept {
    auto* sink = static_cast<FifoSink*>(ctx);
    sink->state->close();
    delete sink;
  }
};

}  // namespace tryx::zenoh
