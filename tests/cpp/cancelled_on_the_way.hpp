// Runs a wait in a task that goes on after a cancellation (as the Python iterators' tasks do) and cancels it on
// its way to the wait, while no wait of its own is there to be told: the case a wait must see for itself.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tryx::testing {

template <class T>
struct EndOfCancelledWait {
  std::exception_ptr error;  // set when the wait ended by throwing
  T value{};
};

// How the wait made by `make_wait()` ended, or nothing when it is still waiting. `io` must outlive whatever the
// wait parks in (a waiter left parked is resumed into it).
template <class T, class MakeWait>
std::optional<EndOfCancelledWait<T>> wait_cancelled_on_the_way(asio::io_context& io, MakeWait make_wait) {
  asio::cancellation_signal cancel;
  bool on_its_way = false;
  std::optional<EndOfCancelledWait<T>> ended;
  auto task = [](MakeWait make, bool& on_way) -> asio::awaitable<T> {
    co_await asio::this_coro::throw_if_cancelled(false);
    on_way = true;
    co_await asio::post(asio::use_awaitable);  // no wait of its own here: the cancellation is only recorded
    auto waiting = make();
    co_return co_await std::move(waiting);
  }(std::move(make_wait), on_its_way);
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr error, T value) {
                   ended = EndOfCancelledWait<T>{error, std::move(value)};
                 }));
  while (!on_its_way) io.run_one();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  return ended;
}

}  // namespace tryx::testing
