// A first-come-first-served asynchronous lock (bus objects, the MCP client, stream iterators): one holder,
// waiters served in the order they took their place. A place can be taken synchronously (on the caller's
// thread, when a Python method is called), so that calls made one after another are served in that order
// whatever threads run their tasks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/posted_completion.hpp"

namespace tryx {

class AsyncLock {
  struct Core;

 public:
  // The held lock; released when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() {
      if (auto core = std::move(core_)) core->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  // A place in the queue of the lock. Dropped before it was turned into a Guard, it gives up its place
  // (passing the lock on when its turn had already come).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        abandon();
        core_ = std::move(other.core_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Turn() { abandon(); }

   private:
    friend class AsyncLock;
    Turn(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    void abandon() {
      if (auto core = std::move(core_)) core->leave(id_);
    }
    std::shared_ptr<Core> core_;
    std::uint64_t id_ = 0;
  };

  // Waiters resume on their own executors.
  AsyncLock() : core_(std::make_shared<Core>()) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Takes a place at the end of the queue now, from any thread.
  Turn reserve() { return Turn(core_, core_->enter()); }

  // The lock at once when nobody holds it or waits for it; nothing otherwise.
  std::optional<Guard> try_lock() {
    if (!core_->try_enter()) return std::nullopt;
    return Guard(core_);
  }

  // Waits for the place's turn. Cancelling the wait gives the place up and leaves the lock untouched
  // (the coroutine then ends with operation_aborted).
  asio::awaitable<Guard> acquire(Turn turn) {
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    std::shared_ptr<Core> core = turn.core_;
    const std::uint64_t id = turn.id_;
    auto initiation = [core, id](auto handler) { core->wait(id, std::move(handler)); };
    auto waiting = asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation), token);
    auto [ec] = co_await std::move(waiting);
    if (ec) throw std::system_error(ec);
    // The place became the holder: from here the Guard releases it.
    turn.core_.reset();
    co_return Guard(std::move(core));
  }

  // Waits until every earlier place has had its turn.
  asio::awaitable<Guard> lock() {
    auto turn = reserve();
    auto acquiring = acquire(std::move(turn));
    co_return co_await std::move(acquiring);
  }

 private:
  struct Core : std::enable_shared_from_this<Core> {
    using Waiter = PostedCompletion;
    struct Place {
      std::uint64_t id;
      std::unique_ptr<Waiter> waiter;
    };

    bool try_enter() {
      std::lock_guard lock(mutex);
      if (!queue.empty()) return false;
      queue.push_back(Place{++next_id, nullptr});
      return true;
    }

    std::uint64_t enter() {
      std::lock_guard lock(mutex);
      std::uint64_t id = ++next_id;
      queue.push_back(Place{id, nullptr});
      return id;
    }

    // The front place holds the lock (the holder stays at the front until it unlocks).
    template <class Handler>
    void wait(std::uint64_t id, Handler handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = make_posted_completion(std::move(handler));
      std::unique_lock lock(mutex);
      if (!queue.empty() && queue.front().id == id) {
        lock.unlock();
        waiter->complete({});
        return;
      }
      auto place = find(id);
      if (place == queue.end()) {
        lock.unlock();
        waiter->complete(asio::error::operation_aborted);
        return;
      }
      if (slot.is_connected()) {
        slot.template emplace<Cancel>(this->weak_from_this(), id);
      }
      place->waiter = std::move(waiter);
    }

    struct Cancel {
      std::weak_ptr<Core> core;
      std::uint64_t id;
      void operator()(asio::cancellation_type) const {
        if (auto locked = core.lock()) locked->cancel(id);
      }
    };

    // A waiter not yet at the front gives up its place and ends with operation_aborted.
    void cancel(std::uint64_t id) {
      std::unique_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mutex);
        if (queue.empty() || queue.front().id == id) return;
        waiter = erase_locked(id);
      }
      if (waiter) waiter->complete(asio::error::operation_aborted);
    }

    // A place given up before it held the lock; at the front it passes the lock on.
    void leave(std::uint64_t id) {
      std::unique_lock lock(mutex);
      if (!queue.empty() && queue.front().id == id) {
        pop_front_locked(lock);
        return;
      }
      erase_locked(id);
    }

    void unlock() {
      std::unique_lock lock(mutex);
      pop_front_locked(lock);
    }

    void pop_front_locked(std::unique_lock<std::mutex>& lock) {
      queue.pop_front();
      std::unique_ptr<Waiter> next;
      if (!queue.empty()) next = std::move(queue.front().waiter);
      lock.unlock();
      if (next) next->complete({});
    }

    std::deque<Place>::iterator find(std::uint64_t id) {
      return std::find_if(queue.begin(), queue.end(), [id](const Place& place) { return place.id == id; });
    }

    // Takes a place out of the queue, with the waiter it had (if any).
    std::unique_ptr<Waiter> erase_locked(std::uint64_t id) {
      auto place = find(id);
      if (place == queue.end()) return nullptr;
      std::unique_ptr<Waiter> waiter = std::move(place->waiter);
      queue.erase(place);
      return waiter;
    }

    std::mutex mutex;
    std::deque<Place> queue;
    std::uint64_t next_id = 0;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace tryx
