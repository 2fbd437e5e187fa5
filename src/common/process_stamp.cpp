// The fork generation behind ProcessStamp, and the one fork handler that runs the renewals in their fixed order.
#include "common/process_stamp.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace tryx {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(ForkStep::count);

std::atomic<std::uint32_t> generation{0};

// Each step's handlers; written once per step, read by the handlers below.
struct Installed {
  std::atomic<void (*)() noexcept> before{nullptr};
  std::atomic<void (*)() noexcept> in_parent{nullptr};
  std::atomic<void (*)() noexcept> in_copy{nullptr};
  std::atomic<bool> taken{false};
};
std::array<Installed, kSteps> steps;

void run(void (*handler)() noexcept) noexcept {
  if (handler != nullptr) handler();
}

void before_fork() noexcept {
  for (std::size_t i = kSteps; i-- > 0;) run(steps[i].before.load(std::memory_order_acquire));
}

void in_parent() noexcept {
  for (auto& step : steps) run(step.in_parent.load(std::memory_order_acquire));
}

void in_copy() noexcept {
  // Counted first: every renewal (and every stamp) may then tell inherited state from its own.
  generation.fetch_add(1, std::memory_order_relaxed);
  for (auto& step : steps) run(step.in_copy.load(std::memory_order_acquire));
}

// Registered by the first stamp or step: no object made before it carries a stamp, so no earlier fork matters.
void register_handler() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, in_parent, in_copy); });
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

void renew_after_fork(ForkStep step, ForkRenewal renewal) noexcept {
  register_handler();
  Installed& slot = steps[static_cast<std::size_t>(step)];
  if (slot.taken.exchange(true, std::memory_order_acq_rel)) return;
  slot.before.store(renewal.before, std::memory_order_release);
  slot.in_parent.store(renewal.in_parent, std::memory_order_release);
  slot.in_copy.store(renewal.in_copy, std::memory_order_release);
}

}  // namespace tryx
