// Rate limiter window and circuit breaker states, on a manual clock, with their log lines.
#include "react/resilience.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace tryx::react {
namespace {

using namespace std::chrono_literals;
using tryx::testing::LogCapture;

// Drives the rate limiter and the circuit breaker on a clock that moves only when a test advances
// it, so windows and cooldowns of many seconds pass without waiting. The clock is handed over as a
// shared pointer, so one advance moves time for an object and for its copies alike. The log
// capture is one per process, so it is emptied before each test; otherwise a line logged by an
// earlier test could satisfy a later contains check.
class Resilience : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(Resilience, WindowAdmitsCapacityThenRefusesUntilTheOldestLeaves) {
  RateLimiter limiter(RateLimitConfig{60s, 1s, 3, 3, true}, clock_);
  RateLimiter copy = limiter;  // copies draw on one window
  EXPECT_TRUE(limiter.try_acquire());
  clock_->advance(10s);
  EXPECT_TRUE(copy.try_acquire());
  EXPECT_TRUE(limiter.try_acquire());
  // The three admissions, two through one object and one through its copy, are stamped at 0 s, 10
  // s and 10 s and fill the capacity of 3.
  auto refused = copy.try_acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Rate limit exceeded: the agent's own limit of 3 calls per 60 s; its AgentConfig's rate_limit_capacity "
            "raises it");
  EXPECT_TRUE(LogCapture::instance().contains("[RateLimiter] Rate limit exceeded (capacity: 3, window: 60s)"));
  EXPECT_EQ(limiter.remaining(), 0u);
  // The oldest stamp is at 0 s and the clock reads 10 s, so the slot opens at 10 - 10 + 60 = 60 s.
  EXPECT_EQ(limiter.next_slot(), clock_->now() - 10s + 60s);

  clock_->advance(50s);  // 60 s after the first admission
  EXPECT_TRUE(limiter.try_acquire());
  // At 60 s only the stamp from 0 s has left; the two from 10 s still count, so exactly one slot
  // came free.
  EXPECT_FALSE(limiter.try_acquire());
}

// The refusal names the limit that refused, whatever its size.
TEST_F(Resilience, TheRefusalNamesTheAgentsOwnLimit) {
  const std::string tail = "; its AgentConfig's rate_limit_capacity raises it";
  // The rows cover the singular "call", the plural for zero and a window that is not a whole
  // number of seconds.
  const std::vector<std::tuple<std::uint32_t, Duration, std::string>> cases = {
      {1, 60s, "1 call per 60 s"}, {0, 3600s, "0 calls per 3600 s"}, {40, 1500ms, "40 calls per 1.5 s"}};
  for (const auto& [capacity, window, limit] : cases) {
    RateLimiter limiter(RateLimitConfig{window, 1s, capacity, 3, true}, clock_);
    // The clock stands still here, so no stamp leaves the window and the loop ends after exactly
    // capacity admissions, at once for 0.
    while (limiter.try_acquire()) {
    }
    EXPECT_EQ(limiter.try_acquire().error().display(), "Rate limit exceeded: the agent's own limit of " + limit + tail);
  }
}

TEST_F(Resilience, ZeroCapacityRefusesEverythingAndNextSlotIsPastForOldStamps) {
  RateLimiter none(RateLimitConfig{60s, 1s, 0, 3, true}, clock_);
  EXPECT_FALSE(none.try_acquire());
  // Nothing was ever admitted, so there is no stamp from which a time could be derived.
  EXPECT_EQ(none.next_slot(), std::nullopt);

  RateLimiter one(RateLimitConfig{1s, 1s, 1, 3, true}, clock_);
  ASSERT_TRUE(one.try_acquire());
  clock_->advance(5s);
  // The stamp at 0 s leaves at 1 s while the clock reads 5 s: the result is not raised to the
  // present, so a caller must accept a time already past.
  EXPECT_LT(*one.next_slot(), clock_->now());
}

TEST_F(Resilience, BreakerOpensProbesEveryThirdCallAndCloses) {
  CircuitBreaker breaker(CircuitBreakerConfig{3, 30s}, clock_);
  CircuitBreaker copy = breaker;
  for (int i = 0; i < 3; ++i) copy.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_TRUE(LogCapture::instance().contains("[CircuitBreaker] Failure threshold reached (3), opening circuit"));
  EXPECT_EQ(breaker.allow().error().display(), "Circuit breaker is open");

  clock_->advance(30s);
  // This call itself moves the breaker to half-open and is admitted without using up a probe
  // number, so the next one is probe 0.
  EXPECT_TRUE(breaker.allow());
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  EXPECT_TRUE(LogCapture::instance().contains("[CircuitBreaker] Cooldown elapsed, entering half-open state"));
  // Probe counter 0, 1, 2, 3: admitted, refused, refused, admitted.
  EXPECT_TRUE(breaker.allow());
  EXPECT_FALSE(breaker.allow());
  EXPECT_FALSE(breaker.allow());
  EXPECT_TRUE(breaker.allow());

  // One success is enough to close a half-open breaker, and it clears both counters.
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_EQ(breaker.failure_count(), 0u);
  EXPECT_EQ(breaker.probe_count(), 0u);
  EXPECT_TRUE(LogCapture::instance().contains("[CircuitBreaker] Recovery successful, circuit closed"));
}

TEST_F(Resilience, FailedProbeAndFailuresWhileOpenRestartTheCooldown) {
  CircuitBreaker breaker(CircuitBreakerConfig{1, 30s}, clock_);
  breaker.record_failure();
  clock_->advance(30s);
  ASSERT_TRUE(breaker.allow());
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_TRUE(LogCapture::instance().contains("[CircuitBreaker] Probe failed, reopening circuit"));

  clock_->advance(20s);
  breaker.record_failure();  // while open: the cooldown starts again
  // The circuit reopened at 30 s and the failure at 50 s restarted the wait. At 70 s only 20 s of
  // it have passed, so the call is refused; at 80 s it is admitted.
  clock_->advance(20s);
  EXPECT_FALSE(breaker.allow());
  clock_->advance(10s);
  EXPECT_TRUE(breaker.allow());
}

TEST_F(Resilience, ZeroMaxFailuresOpensOnFirstAllow) {
  CircuitBreaker breaker(CircuitBreakerConfig{0, 30s}, clock_);
  // The threshold is also tested in allow: zero failures already reach a limit of zero, so the
  // circuit opens with no failure recorded.
  EXPECT_FALSE(breaker.allow());
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_TRUE(LogCapture::instance().contains("[CircuitBreaker] Too many failures (0), opening circuit"));
}

TEST(ResilienceError, TextsAndDebugForms) {
  EXPECT_EQ(ResilienceError::inner(llm::LlmError::timeout()).display(), "Inner error: Request timed out");
  EXPECT_EQ(ResilienceError::inner(llm::LlmError::http("x")).debug(), "Inner(Http(\"x\"))");
  EXPECT_EQ(ResilienceError::circuit_open().debug(), "CircuitOpen");
}

}  // namespace
}  // namespace tryx::react
