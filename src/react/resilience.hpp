// The sliding-window rate limiter and the three-state circuit breaker that pace an agent's LLM calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/fork_aware_mutex.hpp"
#include "common/result.hpp"
#include "llm/error.hpp"
#include "react/clock.hpp"

namespace tryx::react {

struct RateLimitConfig {
  Duration window = std::chrono::seconds(60);
  Duration retry_backoff = std::chrono::seconds(1);  // kept with the settings; nothing consults it
  std::uint32_t capacity = 40;
  std::uint32_t max_retries = 3;  // LLM-call attempts the engine makes
  bool auto_wait = true;          // kept with the settings; nothing consults it
};

struct CircuitBreakerConfig {
  std::size_t max_failures = 5;
  Duration cooldown = std::chrono::seconds(30);
};

class ResilienceError {
 public:
  enum class Kind { RateLimited, CircuitOpen, Inner };

  // The limit that refused the call goes into the text, so a user can tell it from the service's own limits.
  static ResilienceError rate_limited(std::uint32_t capacity, Duration window) {
    ResilienceError error(Kind::RateLimited);
    error.capacity_ = capacity;
    error.window_ = window;
    return error;
  }
  static ResilienceError circuit_open() { return ResilienceError(Kind::CircuitOpen); }
  static ResilienceError inner(llm::LlmError error) { return ResilienceError(Kind::Inner, std::move(error)); }

  Kind kind() const noexcept { return kind_; }
  // The wrapped error of Inner.
  const std::optional<llm::LlmError>& inner_error() const noexcept { return inner_; }

  // "Rate limit exceeded: the agent's own limit of N calls per S s; its AgentConfig's rate_limit_capacity
  // raises it", "Circuit breaker is open", "Inner error: " + the wrapped display.
  std::string display() const;
  // RateLimited, CircuitOpen, Inner(<wrapped debug form>).
  std::string debug() const;

 private:
  explicit ResilienceError(Kind kind, std::optional<llm::LlmError> inner = std::nullopt)
      : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::optional<llm::LlmError> inner_;
  std::uint32_t capacity_ = 0;
  Duration window_{};
};

// Admits at most `capacity` calls per sliding `window`. Copies share one queue of admission instants, so
// every copy (the agent's, its per-call copies', their engines') draws on one limit. Safe from any thread.
class RateLimiter {
 public:
  explicit RateLimiter(RateLimitConfig config, std::shared_ptr<const Clock> clock = system_clock());

  // Admitted, or refused with RateLimited (and a warning line).
  Result<void, ResilienceError> try_acquire() const;
  // The instant at which the oldest admission leaves the window (possibly already past); empty when none.
  std::optional<Instant> next_slot() const;
  // Capacity minus the admissions still inside the window, never below 0.
  std::uint32_t remaining() const;
  // True for the first caller only, among all copies: the one that tells, once, that calls now wait.
  bool first_wait() const { return !shared_->waited.exchange(true); }
  // True in a forked copy when a thread of the parent's held the limiter's lock at the fork (see ForkAwareMutex).
  bool held_at_fork() const noexcept { return shared_->mutex.abandoned(); }

  const RateLimitConfig& config() const noexcept { return config_; }
  const Clock& clock() const noexcept { return *clock_; }

 private:
  friend struct testing::PartLocks;
  struct Shared {
    ForkAwareMutex mutex;
    std::deque<Instant> timestamps;
    std::atomic<bool> waited{false};
  };
  RateLimitConfig config_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Shared> shared_;
};

enum class CircuitState { Closed, Open, HalfOpen };
// "Closed", "Open", "HalfOpen".
const char* circuit_state_name(CircuitState state) noexcept;

// Stops calls to a failing service for a cooldown, then lets every third probe through until one succeeds.
// Copies share state, counters and the failure time. Safe from any thread; lock order: state, failure time.
class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerConfig config, std::shared_ptr<const Clock> clock = system_clock());

  Result<void, ResilienceError> allow() const;
  void record_success() const;
  void record_failure() const;

  CircuitState state() const;
  std::size_t failure_count() const noexcept { return shared_->failure_count.load(); }
  std::size_t probe_count() const noexcept { return shared_->probe_count.load(); }
  // True in a forked copy when a thread of the parent's held one of the breaker's locks at the fork.
  bool held_at_fork() const noexcept {
    return shared_->state_mutex.abandoned() || shared_->failure_mutex.abandoned();
  }

 private:
  friend struct testing::PartLocks;
  struct Shared {
    ForkAwareMutex state_mutex;
    CircuitState state = CircuitState::Closed;
    ForkAwareMutex failure_mutex;
    std::optional<Instant> last_failure;
    std::atomic<std::size_t> failure_count{0};
    std::atomic<std::size_t> probe_count{0};
  };
  void set_last_failure(Instant when) const;

  std::size_t max_failures_;
  Duration cooldown_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tryx::react
