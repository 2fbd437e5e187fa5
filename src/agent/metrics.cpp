// Run metrics: additions under the record's lock.
#include "agent/metrics.hpp"

#include <mutex>

namespace tryx::agent {

void Metrics::record_run(std::chrono::nanoseconds run, std::chrono::nanoseconds engine, std::uint64_t prompt_tokens,
                         std::uint64_t completion_tokens) {
  // One lock spans all five additions, so values() cannot return a run counted without its times
  // and tokens.
  std::lock_guard lock(mutex_);
  values_.total_runs += 1;
  values_.total_run_time += run;
  values_.total_engine_time += engine;
  values_.total_prompt_tokens += prompt_tokens;
  values_.total_completion_tokens += completion_tokens;
}

// Leaves total_runs alone; only record_run raises that.
void Metrics::record_error() {
  std::lock_guard lock(mutex_);
  values_.failed_runs += 1;
}

void Metrics::add_tool_calls(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  values_.total_tool_calls += n;
}

MetricsValues Metrics::values() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so its fields belong to one moment.
  return values_;
}

}  // namespace tryx::agent
