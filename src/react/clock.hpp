// The monotonic clock and sleep that the rate limiter, circuit breaker and engine read; tests swap in a manual one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace tryx::react {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Shared by every object that reads it; safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const noexcept = 0;
  // Waits for the duration on the awaiting coroutine's executor; cancellable through its cancellation slot.
  virtual asio::awaitable<void> sleep_for(Duration duration) const = 0;
};

// The process's steady clock and real timers.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told: sleep_for records the duration, moves the clock on and returns at once.
class ManualClock final : public Clock {
 public:
  Instant now() const noexcept override;
  asio::awaitable<void> sleep_for(Duration duration) const override;

  void advance(Duration duration);
  // Every duration slept so far, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Instant now_{std::chrono::hours(1)};
  mutable std::vector<Duration> sleeps_;
};

}  // namespace tryx::react
