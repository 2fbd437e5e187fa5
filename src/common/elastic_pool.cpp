// The elastic pool's thread helpers, and the questions the runtime's callers ask of the pools: whether this
// thread runs a job of a pool, and whether the interpreter lock is free for the user-code pool to grow.
#include "common/elastic_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include "common/runtime.hpp"

namespace tryx {
namespace detail {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void park_until_the_process_ends() noexcept {
  for (;;) ::pause();
}

}  // namespace detail

using detail::current_pool;
using detail::interpreter_idle_probe;
using detail::interpreter_lock_waiters;

void set_interpreter_idle_probe(bool (*probe)()) noexcept {
  interpreter_idle_probe.store(probe, std::memory_order_release);
}

InterpreterLockWait::InterpreterLockWait() noexcept { interpreter_lock_waiters.fetch_add(1, std::memory_order_relaxed); }

InterpreterLockWait::~InterpreterLockWait() { interpreter_lock_waiters.fetch_sub(1, std::memory_order_relaxed); }

bool running_as_job_of(const asio::any_io_executor& pool, const asio::any_io_executor& self) noexcept {
  if (current_pool == nullptr || !pool || !self) return false;
  if (&asio::query(pool, asio::execution::context) != current_pool) return false;
  if (self == pool) return true;
  const auto* strand = self.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->get_inner_executor() == pool && strand->running_in_this_thread();
}

}  // namespace tryx
