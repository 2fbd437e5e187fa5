// Which process made an object: this one, or one it was forked from; and the one fork handler that renews what a
// forked copy needs. A copy inherits its parent's memory but none of its threads, so what belongs to those threads
// (runtimes, sessions, children and their watchers, event-loop wake-ups) is left alone in the copy: neither used
// nor released there.
#pragma once

#include <cstdint>

namespace tryx {

// Changes in every process made by fork (the fork handler counts it before any renewal runs); one atomic load.
// The first call registers the fork handler.
std::uint32_t fork_generation() noexcept;

// Taken when an object (or a piece of process-wide state) is made; asks later whether the current process is the
// one that made it. This is the one question every fork check of the system asks.
class ProcessStamp {
 public:
  ProcessStamp() noexcept : generation_(fork_generation()) {}
  // False in a forked copy of the process that made the object.
  bool made_here() const noexcept { return generation_ == fork_generation(); }

 private:
  std::uint32_t generation_;
};

// The process-wide state a forked copy renews, in this order (the declaration order is the order the handler
// runs the steps in). Each part installs its step as the module is loaded, or on its own first use where that is
// on a thread holding the Python interpreter lock (which a fork from Python holds too): never on a worker thread,
// as a fork already under way on another thread renews only the steps installed before it began. A step not
// installed is skipped.
enum class ForkStep {
  // The installed logger's outputs (and the lock that installs one): locked around the fork, so that no record is
  // copied half written and the copy's first record never waits for a thread it does not have. First, so taken
  // last: records are written while other locks are held (a circuit breaker logs under its own), and a record's
  // writer takes no other lock.
  log_outputs,
  // The record of unusable settings already reported: locked around the fork likewise (a report is a line on
  // standard error, taken while the runtime or the HTTP loop is being built).
  setting_reports,
  // The table of child processes: locked around the fork, so that no spawn is copied half done; in the copy the
  // watchers' pipes are let go, so that a copy that outlives its parent keeps no child of the parent's alive.
  child_table,
  // The table of the module's own threads: locked around the fork; emptied in the copy, which has none of them.
  own_threads,
  // The shared runtime and its build lock: forgotten, so the copy's first use builds a runtime of its own.
  runtime,
  // The HTTP transfer loop and its build lock: forgotten likewise (it runs on the runtime forgotten just before);
  // libcurl's one-time set-up is locked around the fork, so that no copy finds it half done.
  http_loop,
  // The interpreter-shutdown watch: renewed to count the forking thread alone.
  interpreter_watch,
  // The queue of Python references dropped off the interpreter lock: a fresh queue.
  release_queue,
  count,
};

// One step's handlers, all run on the forking thread. `before` runs just before the fork, while every thread of
// the process runs on (the steps' `before`s in reverse order, so locks are taken in the reverse of the order they
// are let go); it may take a lock that no thread holds for long (a record's or a report's write, or libcurl's
// set-up, at most), and that no holder keeps while it waits for a lock an earlier `before` took or for the Python
// interpreter lock, which the forking thread may hold. `in_parent` and `in_copy` run right after the fork, in the
// parent and in the copy, in order, each only for a step whose `before` ran for this fork. In the copy this thread
// is the only one, and a lock another thread held at the fork stays held for good: they take no lock but the ones
// their `before` took, and call nothing that might (standard I/O, logging). The C library's allocator is the
// exception: glibc's fork makes it usable in the copy before these run, so they may allocate (the runtime's, the
// HTTP loop's, the interpreter watch's and the release queue's renewals make fresh state). Kept, not copied: pass
// a static constant.
struct ForkRenewal {
  void (*before)() noexcept = nullptr;
  void (*in_parent)() noexcept = nullptr;
  void (*in_copy)() noexcept = nullptr;
};

// Installs a step's handlers with one store (the first installation of a step counts; any thread), so that a fork
// on another thread sees the step whole or not at all. Registers the one fork handler of the process on first use.
void renew_after_fork(ForkStep step, const ForkRenewal& renewal) noexcept;
void renew_after_fork(ForkStep step, const ForkRenewal&& renewal) = delete;

}  // namespace tryx
