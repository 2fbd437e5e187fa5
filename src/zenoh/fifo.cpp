// Receiving from the delivery channels: blocking, non-blocking and from coroutines, for each item kind.
#include "zenoh/fifo.hpp"

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

using Clock = std::chrono::steady_clock;

// now + timeout without overflow; beyond a century counts as never.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > kCentury) timeout = kCentury;
  return Clock::now() + timeout;
}

template <class T>
asio::awaitable<std::error_code> wait_ready(std::shared_ptr<FifoState<T>> state,
                                            std::shared_ptr<std::atomic<bool>> expired) {
  // A task that goes on after a cancellation (the Python iterators') may have been cancelled on its way here,
  // while no wait of its own was there to be told; Asio refuses it the wait only when it throws on
  // cancellation. Nothing suspends between the check and the wait taking the task's cancellation slot.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return asio::error::operation_aborted;
  }
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  try {
    // The lambda holding the state copies is named first (the co_await rule in common/runtime.hpp).
    auto initiation = [state, expired](auto handler) { state->start_wait(std::move(handler), expired); };
    auto wait = asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation), token);
    auto [ec] = co_await std::move(wait);
    co_return ec;
  } catch (const std::system_error& error) {
    // A coroutine cancelled before it got here is refused the wait by Asio itself.
    co_return error.code();
  }
}

// The waits are free coroutines taking the state and the receiving share by value when they are called:
// a coroutine that starts or goes on after the receiver it came from is gone still receives.
template <class T>
asio::awaitable<Received<T>> receive(std::shared_ptr<FifoState<T>> state, std::shared_ptr<const void> share) {
  for (;;) {
    auto got = state->try_pop();
    if (got.status != RecvStatus::empty) co_return got;
    // Made before its co_await (the co_await rule in common/runtime.hpp).
    auto wait = wait_ready<T>(state, nullptr);
    if (co_await std::move(wait)) co_return Received<T>{RecvStatus::cancelled, std::nullopt};
  }
}

template <class T>
asio::awaitable<Received<T>> receive_until(std::shared_ptr<FifoState<T>> state, std::shared_ptr<const void> share,
                                           Clock::time_point deadline) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The timer only raises the flag and wakes the waiters; the loop below decides. Its handler keeps no
  // reference to the timer, so the timer may go with this frame while the handler is still queued.
  timer.async_wait([weak = std::weak_ptr<FifoState<T>>(state), expired](std::error_code ec) {
    if (ec) return;
    expired->store(true);
    if (auto fifo = weak.lock()) fifo->wake_all();
  });
  for (;;) {
    auto got = state->try_pop();
    if (got.status != RecvStatus::empty) co_return got;
    if (expired->load() || Clock::now() >= deadline) co_return Received<T>{RecvStatus::timeout, std::nullopt};
    auto wait = wait_ready<T>(state, expired);
    if (co_await std::move(wait)) co_return Received<T>{RecvStatus::cancelled, std::nullopt};
  }
}

}  // namespace

template <class T>
struct FifoReceiver<T>::Share {
  explicit Share(std::shared_ptr<FifoState<T>> s) : state(std::move(s)) {}
  ~Share() { state->drop_receivers(); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  std::shared_ptr<FifoState<T>> state;
};

template <class T>
FifoReceiver<T>::FifoReceiver(std::shared_ptr<FifoState<T>> state) : share_(std::make_shared<Share>(std::move(state))) {}

template <class T>
std::optional<T> FifoReceiver<T>::recv() const {
  auto got = share_->state->pop_until(nullptr);
  return std::move(got.item);
}

template <class T>
Received<T> FifoReceiver<T>::recv_for(std::chrono::nanoseconds timeout) const {
  auto deadline = deadline_after(timeout);
  return share_->state->pop_until(&deadline);
}

template <class T>
Received<T> FifoReceiver<T>::try_recv() const {
  return share_->state->try_pop();
}

template <class T>
asio::awaitable<Received<T>> FifoReceiver<T>::recv_async() const {
  return receive<T>(share_->state, share_);
}

template <class T>
asio::awaitable<Received<T>> FifoReceiver<T>::recv_async_for(std::chrono::nanoseconds timeout) const {
  return receive_until<T>(share_->state, share_, deadline_after(timeout));
}

template <class T>
bool FifoReceiver<T>::ended() const {
  return share_->state->ended();
}

template <class T>
std::size_t FifoReceiver<T>::queued() const {
  return share_->state->size();
}

template class FifoReceiver<Sample>;
template class FifoReceiver<Reply>;
template class FifoReceiver<Query>;

}  // namespace tryx::zenoh
