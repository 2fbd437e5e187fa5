// The table of the module's own threads, and a forked copy's end once no thread of the host program runs there.
#include "common/own_threads.hpp"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/process_stamp.hpp"
#include "common/runtime.hpp"

namespace tryx {
namespace {

// How long a copy's end waits for the runtime's workers to finish the handler they are in.
constexpr std::chrono::seconds kRuntimeStopGrace{2};
// How often a copy's end looks again while the host's threads run.
constexpr std::chrono::milliseconds kHostThreadsPoll{10};

// Leaked: threads may start and end while static destructors run at exit.
struct OwnThreads {
  std::mutex mutex;
  std::vector<pid_t> running;
  int starting = 0;
};

void lock_for_fork() noexcept;
void unlock_in_parent() noexcept;
void empty_in_copy() noexcept;

constexpr ForkRenewal kRenewal{.before = &lock_for_fork, .in_parent = &unlock_in_parent, .in_copy = &empty_in_copy};

OwnThreads& own_threads() {
  static OwnThreads* table = [] {
    auto* made = new OwnThreads;
    renew_after_fork(ForkStep::own_threads, kRenewal);
    return made;
  }();
  return *table;
}

// Locked around the fork, so that the copy's table is never one half changed by a thread that is not there.
void lock_for_fork() noexcept { own_threads().mutex.lock(); }
void unlock_in_parent() noexcept { own_threads().mutex.unlock(); }

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (own_threads(), true);

// The copy has none of the parent's threads (clear() keeps the vector's memory: nothing is freed here).
void empty_in_copy() noexcept {
  OwnThreads& table = own_threads();
  table.running.clear();
  table.starting = 0;
  table.mutex.unlock();
}

std::atomic<HostThreadsProbe> host_probe{nullptr};

// The probe without a host's: any thread of the process not listed counts. Without /proc to ask, none is taken to
// run.
bool any_other_thread_runs(std::span<const pid_t> not_the_hosts) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (std::find(not_the_hosts.begin(), not_the_hosts.end(), tid) != not_the_hosts.end()) continue;
    found = true;
    break;
  }
  ::closedir(tasks);
  return found;
}

// True when a thread of the host's runs, or one of the module's is being started (it is in the process before it is
// in the table). The probe is asked with the table's lock let go: the host's may wait for a lock (the interpreter's)
// that a thread starting one of the module's holds.
bool host_threads_run() {
  std::vector<pid_t> not_the_hosts{::gettid()};
  {
    OwnThreads& table = own_threads();
    std::lock_guard lock(table.mutex);
    if (table.starting > 0) return true;
    not_the_hosts.insert(not_the_hosts.end(), table.running.begin(), table.running.end());
  }
  const HostThreadsProbe probe = host_probe.load(std::memory_order_acquire);
  return (probe != nullptr ? probe : &any_other_thread_runs)(not_the_hosts);
}

}  // namespace

namespace detail {

void own_thread_starting() noexcept {
  OwnThreads& table = own_threads();
  std::lock_guard lock(table.mutex);
  ++table.starting;
}

void own_thread_not_started() noexcept {
  OwnThreads& table = own_threads();
  std::lock_guard lock(table.mutex);
  --table.starting;
}

OwnThreadScope::OwnThreadScope() {
  OwnThreads& table = own_threads();
  std::lock_guard lock(table.mutex);
  table.running.push_back(::gettid());
  --table.starting;
}

OwnThreadScope::~OwnThreadScope() {
  OwnThreads& table = own_threads();
  std::lock_guard lock(table.mutex);
  std::erase(table.running, ::gettid());
}

}  // namespace detail

void set_host_threads_probe(HostThreadsProbe probe) noexcept { host_probe.store(probe, std::memory_order_release); }

void end_forked_copy() noexcept {
  while (host_threads_run()) std::this_thread::sleep_for(kHostThreadsPoll);
  stop_runtime_for_exit(kRuntimeStopGrace);
  std::exit(0);
}

}  // namespace tryx
