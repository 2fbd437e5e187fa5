// The fork-aware mutex: a mutex as usual within one process, and in a forked copy a hold that a thread of the
// parent's left behind shows as abandoned (nobody there lets it go) instead of keeping the copy waiting.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fork_aware_mutex.hpp"

namespace tryx {
namespace {

// Runs `check` in a forked copy and returns its exit code (the copy's own verdict), or -1 when it did not exit.
template <class Check>
int in_forked_copy(Check check) {
  const pid_t copy = ::fork();
  if (copy == 0) ::_exit(check());
  int status = 0;
  if (copy < 0 || ::waitpid(copy, &status, 0) != copy || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A thread that takes the mutex and keeps it until released.
class Holder {
 public:
  explicit Holder(ForkAwareMutex& mutex)
      : thread_([this, &mutex] {
          std::lock_guard lock(mutex);
          held_.store(true);
          held_.notify_all();
          release_.wait(false);
        }) {
    held_.wait(false);
  }
  ~Holder() {
    release_.store(true);
    release_.notify_all();
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(ForkAwareMutex, KeepsThreadsOfOneProcessApart) {
  ForkAwareMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(mutex);
        counter = counter + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_FALSE(mutex.abandoned());
}

TEST(ForkAwareMutex, AHoldOfTheParentsThreadIsAbandonedInTheCopy) {
  ForkAwareMutex mutex;
  Holder holder(mutex);
  // In the copy the holder does not exist: the mutex answers at once, as abandoned.
  EXPECT_EQ(in_forked_copy([&] { return mutex.abandoned() && !mutex.try_lock() ? 0 : 1; }), 0);
  // In the parent the holder is alive: not abandoned.
  EXPECT_FALSE(mutex.abandoned());
}

TEST(ForkAwareMutex, AFreeMutexWorksInTheCopyAndItsOwnHoldsAreNotAbandoned) {
  ForkAwareMutex mutex;
  const int verdict = in_forked_copy([&] {
    if (mutex.abandoned() || !mutex.try_lock()) return 1;
    mutex.unlock();
    Holder holder(mutex);  // a thread of the copy's own
    if (mutex.abandoned()) return 2;
    // A copy of the copy sees that thread's hold as abandoned.
    return in_forked_copy([&] { return mutex.abandoned() ? 0 : 1; }) == 0 ? 0 : 3;
  });
  EXPECT_EQ(verdict, 0);
}

}  // namespace
}  // namespace tryx
