// Which LLM failures the engine tries again: decided by the failure's kind and HTTP status, never its text.
#include "react/engine_run.hpp"

#include <gtest/gtest.h>

namespace tryx::react {
namespace {

using llm::LlmError;

// Feeds one table of LLM failures to is_transient_llm_error and compares each answer with the
// expected one. Among HTTP answers, 429, 502, 503 and 504 are retried while 500 and 400 are not,
// even when their text mentions 503. A request that was sent but got no answer is retried; one
// that failed before sending is not.
TEST(RetryRule, KindAndStatusDecide) {
  struct Case {
    const char* name;
    LlmError error;
    bool retried;
  };
  const Case cases[] = {
      {"too many requests", LlmError::http_answer(429, "HTTP 429 Too Many Requests: x"), true},
      {"bad gateway", LlmError::http_answer(502, "HTTP 502 Bad Gateway: x"), true},
      {"unavailable", LlmError::http_answer(503, "HTTP 503 Service Unavailable: x"), true},
      {"gateway timeout", LlmError::http_answer(504, "HTTP 504 Gateway Timeout: x"), true},
      {"server error", LlmError::http_answer(500, "HTTP 500 Internal Server Error: 503"), false},
      {"bad request naming 503", LlmError::http_answer(400, "HTTP 400 Bad Request: upstream 503"), false},
      {"no answer", LlmError::http_unanswered("error sending request for url (http://127.0.0.1:503/)"), true},
      {"refused before sending", LlmError::http("builder error"), false},
      {"text alone is no status", LlmError::http("HTTP 503 Service Unavailable: x"), false},
      {"timeout", LlmError::timeout(), true},
      {"rate limited", LlmError::rate_limited(), true},
      {"parse", LlmError::parse("HTTP 503"), false},
      {"other", LlmError::other("503 connection refused"), false},
  };
  // The row's name is added to a failed check because the loop would otherwise not show which row
  // broke; EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(is_transient_llm_error(c.error), c.retried) << c.name;
}

}  // namespace
}  // namespace tryx::react
