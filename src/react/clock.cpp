// The system clock with asio timers and the manual test clock.
#include "react/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tryx::react {
namespace {

// Supplies time in two ways: SystemClock reads the steady clock and suspends on a timer, while
// ManualClock keeps its own time under a mutex and never waits.
class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_for(Duration duration) const override {
    // The timer lives in the coroutine frame, so it lasts as long as the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

Instant ManualClock::now() const noexcept {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_for(Duration duration) const {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // A zero or negative duration is recorded but does not move the clock, so sleeping 5 s and
    // then -2 s advances it by 5 s.
    if (duration > Duration::zero()) now_ += duration;
  }
  co_return;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tryx::react
