// The per-agent tally of finished runs, shared by an agent and its per-call copies.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/fork_aware_mutex.hpp"

namespace tryx::agent {

struct MetricsValues {
  std::uint64_t total_runs = 0;
  std::uint64_t failed_runs = 0;
  std::uint64_t total_tool_calls = 0;
  std::uint64_t total_prompt_tokens = 0;
  std::uint64_t total_completion_tokens = 0;
  std::chrono::nanoseconds total_run_time{0};
  std::chrono::nanoseconds total_engine_time{0};
};

// Held by a shared handle; each operation is one lock period, so concurrent runs never lose an addition.
class Metrics {
 public:
  void record_run(std::chrono::nanoseconds run, std::chrono::nanoseconds engine, std::uint64_t prompt_tokens,
                  std::uint64_t completion_tokens);
  void record_error();
  void add_tool_calls(std::uint64_t n);
  MetricsValues values() const;
  // True in a forked copy when a thread of the parent's held the tally's lock at the fork (see ForkAwareMutex).
  bool held_at_fork() const noexcept { return mutex_.abandoned(); }

 private:
  friend struct testing::PartLocks;
  mutable ForkAwareMutex mutex_;
  MetricsValues values_;
};

}  // namespace tryx::agent
