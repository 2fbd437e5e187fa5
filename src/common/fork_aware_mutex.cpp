// The lock word of ForkAwareMutex: waits through the atomic's own wait (a futex on Linux, no lock of its own).
#include "common/fork_aware_mutex.hpp"

#include "common/process_stamp.hpp"

namespace tryx {
namespace {

// The tag a thread of this process writes into a word it takes: never 0 (that means free).
std::uint32_t own_tag() noexcept { return (fork_generation() << 1) | 1U; }

}  // namespace

void ForkAwareMutex::lock() noexcept {
  const std::uint32_t tag = own_tag();
  std::uint32_t seen = 0;
  while (!word_.compare_exchange_weak(seen, tag, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (seen != 0) word_.wait(seen, std::memory_order_relaxed);
    seen = 0;
  }
}

bool ForkAwareMutex::try_lock() noexcept {
  std::uint32_t seen = 0;
  return word_.compare_exchange_strong(seen, own_tag(), std::memory_order_acquire, std::memory_order_relaxed);
}

void ForkAwareMutex::unlock() noexcept {
  word_.store(0, std::memory_order_release);
  // One waiter wakes and tries again; should another thread take the mutex first, its unlock wakes the next.
  word_.notify_one();
}

bool ForkAwareMutex::abandoned() const noexcept {
  const std::uint32_t seen = word_.load(std::memory_order_acquire);
  return seen != 0 && seen != own_tag();
}

}  // namespace tryx
