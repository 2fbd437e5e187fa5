// A first-come-first-served asynchronous lock for the bus objects: one holder, waiters queued in order.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tryx::bus {

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  // The lock's waiters are resumed on `executor`; any thread may lock or unlock.
  explicit AsyncLock(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  // Waits until every earlier waiter has had its turn; cancelling the wait leaves the lock untouched.
  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(asio::error_code{}, 0, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() { slot_.try_receive([](asio::error_code, int) {}); }

  // The one buffered item is the token of the current holder.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

}  // namespace tryx::bus
