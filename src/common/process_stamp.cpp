// The fork generation behind ProcessStamp, and the one fork handler that runs the renewals in their fixed order.
#include "common/process_stamp.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "common/own_threads.hpp"

namespace tryx {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(ForkStep::count);

std::atomic<std::uint32_t> generation{0};

// Each step's handlers: one pointer, stored once.
std::array<std::atomic<const ForkRenewal*>, kSteps> installed{};

// The steps whose `before` ran for the fork this thread is making: the same steps' handlers run after it, in the
// parent and in the copy (whose one thread is this thread, with this memory), whatever was installed meanwhile.
thread_local std::array<const ForkRenewal*, kSteps> prepared{};

// Marks the copy's first thread: when that thread ends (a copy forked on a thread other than the main one), the
// copy ends as its last thread would have ended it (end_forked_copy).
pthread_key_t first_thread_of_copy;
bool first_thread_marked = false;

void first_thread_of_copy_ended(void*) { end_forked_copy(); }

void before_fork() noexcept {
  for (std::size_t i = kSteps; i-- > 0;) {
    const ForkRenewal* renewal = installed[i].load(std::memory_order_acquire);
    prepared[i] = renewal;
    if (renewal != nullptr && renewal->before != nullptr) renewal->before();
  }
}

void in_parent() noexcept {
  for (const ForkRenewal* renewal : prepared) {
    if (renewal != nullptr && renewal->in_parent != nullptr) renewal->in_parent();
  }
}

void in_copy() noexcept {
  // Counted first: every renewal (and every stamp) may then tell inherited state from its own.
  generation.fetch_add(1, std::memory_order_relaxed);
  for (const ForkRenewal* renewal : prepared) {
    if (renewal != nullptr && renewal->in_copy != nullptr) renewal->in_copy();
  }
  static int marker = 0;
  if (first_thread_marked) ::pthread_setspecific(first_thread_of_copy, &marker);
}

// Registered by the first stamp or step (and at import): no object made before it carries a stamp, so no earlier
// fork matters.
void register_handler() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    first_thread_marked = ::pthread_key_create(&first_thread_of_copy, &first_thread_of_copy_ended) == 0;
    ::pthread_atfork(before_fork, in_parent, in_copy);
  });
}

}  // namespace

std::uint32_t fork_generation() noexcept {
  static const bool registered = [] {
    register_handler();
    return true;
  }();
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

void renew_after_fork(ForkStep step, const ForkRenewal& renewal) noexcept {
  register_handler();
  const ForkRenewal* none = nullptr;
  installed[static_cast<std::size_t>(step)].compare_exchange_strong(none, &renewal, std::memory_order_acq_rel);
}

}  // namespace tryx
