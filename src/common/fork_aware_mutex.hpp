// A mutex that knows in which process its holder took it, for state that a forked copy inherits and may use.
//
// A copy inherits its parent's memory but none of its threads: a lock that a thread of the parent's held at the
// fork stays held in the copy for good, and whatever it guarded may be half changed. This mutex keeps the holder's
// fork generation in its one lock word, so the copy can tell such a hold (abandoned) from one of its own threads'
// and refuse the state at once instead of waiting for a thread that is not there.
#pragma once

#include <atomic>
#include <cstdint>

namespace tryx::testing {
// Reaches the locks of the parts an agent shares with its copies (friends of those parts), so that tests can hold
// one from a thread of their own across a fork.
struct PartLocks;
}  // namespace tryx::testing

namespace tryx {

class ForkAwareMutex {
 public:
  ForkAwareMutex() = default;
  ForkAwareMutex(const ForkAwareMutex&) = delete;
  ForkAwareMutex& operator=(const ForkAwareMutex&) = delete;

  // As std::mutex. lock() waits for any holder, an abandoned one too: callers that may meet state inherited
  // through a fork ask abandoned() first.
  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

  // True when a thread of a process this one was forked from held the mutex at the fork: nobody here lets it go.
  bool abandoned() const noexcept;

 private:
  // 0 when free, else the holder's tag: its fork generation shifted left by one, with the lowest bit set.
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace tryx
