// The fork generation behind ProcessStamp.
#include "common/process_stamp.hpp"

#include <pthread.h>

#include <atomic>

namespace tryx {
namespace {

std::atomic<std::uint32_t> generation{0};

void count_fork_in_copy() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint32_t fork_generation() noexcept {
  // Registered by the first stamp: no object made before it carries one, so no earlier fork matters.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, count_fork_in_copy);
    return true;
  }();
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace tryx
