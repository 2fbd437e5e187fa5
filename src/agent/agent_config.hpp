// The settings an agent is built from, and how the optional resilience settings become their records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "react/resilience.hpp"

namespace tryx::agent {

// The version-1 base URL of the public OpenAI API, the default endpoint of every agent.
inline constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";

// The settings an agent keeps for its whole life; a plain value, copied into each agent built from it.
struct AgentConfig {
  std::string name = "agent";
  std::string model = "gpt-4";
  std::string base_url = kDefaultBaseUrl;
  std::string api_key;
  std::string system_prompt = "You are a helpful assistant.";
  float temperature = 0.7F;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_steps = 10;
  std::optional<react::RateLimitConfig> rate_limit;
  std::optional<react::CircuitBreakerConfig> circuit_breaker;
};

// The seven loose resilience settings a user may set one by one; durations in whole seconds.
struct ResilienceSettings {
  std::optional<std::uint64_t> circuit_breaker_max_failures;
  std::optional<std::uint64_t> circuit_breaker_cooldown_secs;
  std::optional<std::uint32_t> rate_limit_capacity;
  std::optional<std::uint64_t> rate_limit_window_secs;
  std::optional<std::uint32_t> rate_limit_max_retries;
  std::optional<std::uint64_t> rate_limit_retry_backoff_secs;
  std::optional<bool> rate_limit_auto_wait;
};

// A rate-limit record only when capacity, window or max retries is set (the unset ones take 40, 60 s, 3,
// backoff 1 s, auto wait on unless set false); a breaker record when either breaker setting is set (the
// unset one takes 5 failures or 30 s).
std::optional<react::RateLimitConfig> rate_limit_from(const ResilienceSettings& settings);
std::optional<react::CircuitBreakerConfig> circuit_breaker_from(const ResilienceSettings& settings);

// How an agent shows its key to anyone who asks for its settings: empty when no key is set, otherwise
// asterisks followed by the key's last four characters (asterisks alone for a key shorter than eight).
std::string masked_api_key(const std::string& api_key);
// The base URL as shown to anyone who asks for the settings: a password in it (user:password@) as asterisks.
std::string masked_base_url(const std::string& base_url);

}  // namespace tryx::agent
