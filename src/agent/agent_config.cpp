// Derivation of the resilience records and the masked forms of the API key and the base URL.
#include "agent/agent_config.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "http/client.hpp"

namespace tryx::agent {
namespace {

// Durations longer than the clock can hold are clamped rather than wrapped.
react::Duration whole_seconds(std::uint64_t secs) {
  // The limit is taken while the value is still unsigned; cast first, 2^64 - 1 would become -1
  // second.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(react::Duration::max()).count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

}  // namespace

std::optional<react::RateLimitConfig> rate_limit_from(const ResilienceSettings& settings) {
  // Backoff and auto wait do not count here: with only a backoff of 5 set the result is empty, and
  // from_config uses a default record instead.
  if (!settings.rate_limit_capacity && !settings.rate_limit_window_secs && !settings.rate_limit_max_retries) {
    return std::nullopt;
  }
  react::RateLimitConfig config;
  // A capacity of 10 alone gives 10 calls per 60 s, 3 retries, 1 s backoff and auto wait.
  config.capacity = settings.rate_limit_capacity.value_or(40);
  config.window = whole_seconds(settings.rate_limit_window_secs.value_or(60));
  config.max_retries = settings.rate_limit_max_retries.value_or(3);
  config.retry_backoff = whole_seconds(settings.rate_limit_retry_backoff_secs.value_or(1));
  config.auto_wait = settings.rate_limit_auto_wait.value_or(true);
  return config;
}

std::optional<react::CircuitBreakerConfig> circuit_breaker_from(const ResilienceSettings& settings) {
  // A setting of 0 counts as set, since the test asks whether a value is present.
  if (!settings.circuit_breaker_max_failures && !settings.circuit_breaker_cooldown_secs) return std::nullopt;
  react::CircuitBreakerConfig config;
  const std::uint64_t failures = settings.circuit_breaker_max_failures.value_or(5);
  // Where size_t has 32 bits, a plain cast would turn 2^32 failures into 0.
  config.max_failures = static_cast<std::size_t>(std::min<std::uint64_t>(failures, std::numeric_limits<std::size_t>::max()));
  config.cooldown = whole_seconds(settings.circuit_breaker_cooldown_secs.value_or(30));
  return config;
}

std::string masked_api_key(const std::string& api_key) {
  if (api_key.empty()) return {};
  // Four characters would be more than half of a key this short: 4 of 7, against 4 of 8 for the
  // shortest key that shows them.
  if (api_key.size() < 8) return "****";
  return "****" + api_key.substr(api_key.size() - 4);
}

std::string masked_base_url(const std::string& base_url) { return http::redacted_url(base_url); }

}  // namespace tryx::agent
