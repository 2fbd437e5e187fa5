// A bounded FIFO channel between threads and coroutines: blocking sends from any thread, awaited sends and
// receives from coroutines, and a close that releases every waiting sender.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/execution.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tryx::bus {

// Runs what it is handed on the thread that hands it over, at once. The completion of a blocking send only wakes the
// waiting thread, so it needs no thread of its own: a pool behind it (Asio's process-wide system executor, say)
// would be one the fork handler does not renew, whose exit in a forked copy waits for threads only the parent has.
// It is asked for completions that never run inside the call that starts them (blocking.never) and runs them there
// all the same: the one function it runs (a promise set) cannot call back into the channel.
struct WakeInPlace {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  WakeInPlace require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const WakeInPlace&, const WakeInPlace&) noexcept { return true; }
  friend bool operator!=(const WakeInPlace&, const WakeInPlace&) noexcept { return false; }
};

// T must be default-constructible (Asio hands a default value to a failed receive).
template <class T>
class BoundedChannel {
 public:
  BoundedChannel(asio::any_io_executor executor, std::size_t capacity) : channel_(std::move(executor), capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  ~BoundedChannel() { close(); }

  // Blocks the calling thread while the channel is full; any thread may call it, a runtime thread too,
  // since the completion does not need one. False when the channel is closed (the item is dropped).
  bool send_blocking(T item) {
    // The promise is the handler's: the waiter may return (and go) while set_value is still waking it.
    auto sent = std::make_shared<std::promise<bool>>();
    auto outcome = sent->get_future();
    start_send(std::move(item),
               asio::bind_executor(WakeInPlace{}, [sent](bool ok) { sent->set_value(ok); }));
    return outcome.get();
  }

  // Awaits room; false when the channel is closed (the item is dropped).
  asio::awaitable<bool> send(T item) {
    // The operation is made before its co_await (the co_await rule in common/runtime.hpp).
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler, T value) { start_send(std::move(value), std::move(handler)); }, asio::use_awaitable,
        std::move(item));
    co_return co_await std::move(operation);
  }

  // The next item, or nothing once the channel is closed. A cancelled receive ends with operation_aborted
  // (it is not the end of the channel) and takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    // A task that goes on after a cancellation (the Python iterators') may have been cancelled on its way here,
    // while no wait of its own was there to be told: it must not start one now. Nothing suspends between the
    // check and the wait taking the task's cancellation slot, so no cancellation falls in the gap.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
    auto operation = channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, item] = co_await std::move(operation);
    if (ec == asio::error::operation_aborted ||
        (ec == asio::experimental::error::channel_cancelled && !is_closed())) {
      throw std::system_error(asio::error::operation_aborted);
    }
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  bool is_closed() {
    std::lock_guard lock(closing_);
    return closed_;
  }

  // Queued items are dropped; waiting and later sends and receives fail. Safe to call more than once.
  void close() {
    std::lock_guard lock(closing_);
    if (std::exchange(closed_, true)) return;
    // This Asio's close() completes only waiting receivers; waiting senders are released by cancel(),
    // which must come first because it tells senders from receivers by the channel's open state.
    channel_.cancel();
    channel_.close();
  }

 private:
  template <class Handler>
  void start_send(T item, Handler handler) {
    auto executor = asio::get_associated_executor(handler, channel_.get_executor());
    std::lock_guard lock(closing_);
    if (closed_) {
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(false); });
      return;
    }
    // Started under the mutex, so that no send can begin waiting after close() has released the waiters.
    channel_.async_send(asio::error_code{}, std::move(item),
                        asio::bind_executor(executor, [h = std::move(handler)](asio::error_code ec) mutable {
                          std::move(h)(!ec);
                        }));
  }

  std::mutex closing_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(asio::error_code, T)> channel_;
};

}  // namespace tryx::bus
