// How the loose resilience settings become the rate-limit and breaker records, and how a key is shown.
#include "agent/agent_config.hpp"

#include <gtest/gtest.h>

namespace tryx::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentSettings, RateLimitRecordOnlyWhenCapacityWindowOrRetriesIsSet) {
  ResilienceSettings loose;
  loose.rate_limit_auto_wait = false;
  loose.rate_limit_retry_backoff_secs = 9;
  EXPECT_FALSE(rate_limit_from(loose));  // backoff and auto wait alone have no effect

  loose.rate_limit_capacity = 5;
  auto limits = rate_limit_from(loose);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->capacity, 5u);
  EXPECT_EQ(limits->window, 60s);
  EXPECT_EQ(limits->max_retries, 3u);
  EXPECT_EQ(limits->retry_backoff, 9s);
  EXPECT_FALSE(limits->auto_wait);

  ResilienceSettings retries_only;
  retries_only.rate_limit_max_retries = 1;
  auto defaults = rate_limit_from(retries_only);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->capacity, 40u);
  EXPECT_EQ(defaults->retry_backoff, 1s);
  EXPECT_TRUE(defaults->auto_wait);
}

TEST(AgentSettings, BreakerRecordTakesTheDefaultForTheUnsetHalf) {
  EXPECT_FALSE(circuit_breaker_from({}));
  ResilienceSettings loose;
  loose.circuit_breaker_cooldown_secs = 10;
  auto breaker = circuit_breaker_from(loose);
  ASSERT_TRUE(breaker);
  EXPECT_EQ(breaker->max_failures, 5u);
  EXPECT_EQ(breaker->cooldown, 10s);
  // Seconds beyond what the clock holds are clamped, not wrapped.
  loose.circuit_breaker_cooldown_secs = ~0ULL;
  EXPECT_GT(circuit_breaker_from(loose)->cooldown, 1000000h);
}

TEST(AgentSettings, MaskedKeyShowsOnlyThatAKeyIsSet) {
  EXPECT_EQ(masked_api_key(""), "");
  EXPECT_EQ(masked_api_key("abc"), "****");
  EXPECT_EQ(masked_api_key("sk-0123456789"), "****6789");
}

}  // namespace
}  // namespace tryx::agent
