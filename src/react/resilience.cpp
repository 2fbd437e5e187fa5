// Rate limiter and circuit breaker, with the "[RateLimiter]" and "[CircuitBreaker]" log lines.
#include "react/resilience.hpp"

#include <mutex>

#include <fmt/format.h>

#include "llm/duration_text.hpp"
#include "logging/log.hpp"

namespace tryx::react {
namespace {

// Gates calls in two independent ways and turns refusals into error text. The limiter keeps a
// queue of admission instants, drops those that have aged out and admits while the rest are fewer
// than the capacity. The breaker is asked through allow before a call and told the outcome through
// record_success or record_failure, which move it between closed, open and half-open. Both read
// time from an injected clock and keep their mutable state in a shared block, so even const
// methods change what every copy sees.
constexpr const char* kTarget = "react::resilience";

// Clamped at zero because callers read the clock before taking the lock: another thread may
// meanwhile have stored a later instant, which then counts as just made.
Duration elapsed_since(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

}  // namespace

std::string ResilienceError::display() const {
  switch (kind_) {
    case Kind::RateLimited:
      return fmt::format(
          "Rate limit exceeded: the agent's own limit of {} call{} per {:g} s; its AgentConfig's "
          "rate_limit_capacity raises it",
          capacity_, capacity_ == 1 ? "" : "s", std::chrono::duration<double>(window_).count());
    case Kind::CircuitOpen: return "Circuit breaker is open";
    case Kind::Inner: break;
  }
  // Reached for Inner alone; the dereference relies on inner() having filled inner_.
  return "Inner error: " + inner_->display();
}

std::string ResilienceError::debug() const {
  switch (kind_) {
    case Kind::RateLimited: return "RateLimited";
    case Kind::CircuitOpen: return "CircuitOpen";
    case Kind::Inner: break;
  }
  return "Inner(" + inner_->debug() + ")";
}

RateLimiter::RateLimiter(RateLimitConfig config, std::shared_ptr<const Clock> clock)
    : config_(config), clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {}

Result<void, ResilienceError> RateLimiter::try_acquire() const {
  const Instant now = clock_->now();
  {
    std::lock_guard lock(shared_->mutex);
    auto& queue = shared_->timestamps;
    while (!queue.empty() && elapsed_since(now, queue.front()) >= config_.window) queue.pop_front();
    // With capacity 40 and a 60 s window, an admission from second 0 still counts at second 59 and
    // is gone at second 60. A refused call is not queued, so retrying does not lengthen the wait.
    if (queue.size() < config_.capacity) {
      queue.push_back(now);
      return {};
    }
  }
  TRYX_WARN(kTarget, "[RateLimiter] Rate limit exceeded (capacity: {}, window: {})", config_.capacity,
            llm::duration_text(config_.window));
  return fail(ResilienceError::rate_limited(config_.capacity, config_.window));
}

std::optional<Instant> RateLimiter::next_slot() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->timestamps.empty()) return std::nullopt;
  return shared_->timestamps.front() + config_.window;
}

std::uint32_t RateLimiter::remaining() const {
  const Instant now = clock_->now();
  std::lock_guard lock(shared_->mutex);
  std::uint32_t inside = 0;
  for (Instant stamp : shared_->timestamps) {
    // The exact complement of the test in try_acquire, so both agree on an admission that is
    // exactly one window old.
    if (elapsed_since(now, stamp) < config_.window) ++inside;
  }
  // Compared before subtracting, since the unsigned difference would wrap.
  return inside >= config_.capacity ? 0 : config_.capacity - inside;
}

const char* circuit_state_name(CircuitState state) noexcept {
  switch (state) {
    case CircuitState::Closed: return "Closed";
    case CircuitState::Open: return "Open";
    case CircuitState::HalfOpen: return "HalfOpen";
  }
  return "Closed";
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, std::shared_ptr<const Clock> clock)
    : max_failures_(config.max_failures),
      cooldown_(config.cooldown),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()) {}

void CircuitBreaker::set_last_failure(Instant when) const {
  std::lock_guard lock(shared_->failure_mutex);
  shared_->last_failure = when;
}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

Result<void, ResilienceError> CircuitBreaker::allow() const {
  const Instant now = clock_->now();
  std::lock_guard lock(shared_->state_mutex);
  switch (shared_->state) {
    case CircuitState::Closed: {
      std::size_t count = shared_->failure_count.load();
      // record_failure opens the circuit itself at the threshold, so the lines below serve
      // max_failures 0, where the first call opens it.
      if (count < max_failures_) return {};
      shared_->state = CircuitState::Open;
      set_last_failure(now);
      TRYX_WARN(kTarget, "[CircuitBreaker] Too many failures ({}), opening circuit", count);
      return fail(ResilienceError::circuit_open());
    }
    case CircuitState::Open: {
      std::optional<Instant> last;
      {
        std::lock_guard failure_lock(shared_->failure_mutex);
        last = shared_->last_failure;
      }
      // The cooldown runs from the latest recorded failure. The call that finds it over passes
      // without being counted in probe_count.
      if (!last || elapsed_since(now, *last) < cooldown_) return fail(ResilienceError::circuit_open());
      shared_->state = CircuitState::HalfOpen;
      TRYX_INFO(kTarget, "[CircuitBreaker] Cooldown elapsed, entering half-open state");
      return {};
    }
    case CircuitState::HalfOpen: {
      // The counter is not reset on entering the half-open state: probes pass at counts 0, 3, 6, ...
      std::size_t before = shared_->probe_count.fetch_add(1);
      if (before % 3 == 0) return {};
      return fail(ResilienceError::circuit_open());
    }
  }
  return {};
}

void CircuitBreaker::record_failure() const {
  const Instant now = clock_->now();
  std::lock_guard lock(shared_->state_mutex);
  switch (shared_->state) {
    case CircuitState::Closed: {
      std::size_t count = shared_->failure_count.fetch_add(1) + 1;
      set_last_failure(now);
      if (count >= max_failures_) {
        shared_->state = CircuitState::Open;
        TRYX_WARN(kTarget, "[CircuitBreaker] Failure threshold reached ({}), opening circuit", count);
      }
      break;
    }
    case CircuitState::Open:
      // A call admitted before the circuit opened may fail late and restart the cooldown: with 30
      // s, a failure at second 20 moves its end to second 50.
      set_last_failure(now);
      break;
    case CircuitState::HalfOpen:
      // One failure is enough here, whatever max_failures says.
      shared_->state = CircuitState::Open;
      set_last_failure(now);
      TRYX_WARN(kTarget, "[CircuitBreaker] Probe failed, reopening circuit");
      break;
  }
}

void CircuitBreaker::record_success() const {
  std::lock_guard lock(shared_->state_mutex);
  switch (shared_->state) {
    case CircuitState::Closed:
      // Any success clears the count, so only failures in a row reach the threshold.
      shared_->failure_count.store(0);
      break;
    case CircuitState::Open:
      // A late success from an earlier call does not cut the cooldown short.
      break;
    case CircuitState::HalfOpen:
      shared_->state = CircuitState::Closed;
      shared_->failure_count.store(0);
      shared_->probe_count.store(0);
      TRYX_INFO(kTarget, "[CircuitBreaker] Recovery successful, circuit closed");
      break;
  }
}

}  // namespace tryx::react
