// The module's own threads, told apart from the host program's, and the end of a forked copy whose program is done.
//
// A process ends when its main thread returns from main(), or else when its last thread ends. A copy forked on
// another thread (a Python thread, or a thread of the module inside a callback) has no main() of its own: it ends when
// its last thread does, and without care the module's threads, which the copy starts on its first use of the module,
// would keep it alive for good. So the copy's first thread (the one it was forked on) ends the copy once its program
// is done there and no thread of the host program runs in it any more, as the copy would have ended without the
// module.
#pragma once

#include <sys/types.h>

#include <exception>
#include <span>
#include <thread>
#include <utility>

namespace tryx {

namespace detail {

// Counted before the thread exists, so that a copy's end never takes a thread being started for one of the host's.
void own_thread_starting() noexcept;
void own_thread_not_started() noexcept;

// Lists the calling thread among the module's own for the scope's life.
class OwnThreadScope {
 public:
  OwnThreadScope();
  ~OwnThreadScope();
  OwnThreadScope(const OwnThreadScope&) = delete;
  OwnThreadScope& operator=(const OwnThreadScope&) = delete;
};

}  // namespace detail

// Runs `body` on a new detached thread, counted among the module's own while `body` runs (a body that never returns
// counts for the process's life). Throws std::system_error when the system refuses a thread.
template <class Body>
void start_own_thread(Body body) {
  detail::own_thread_starting();
  try {
    std::thread([body = std::move(body)]() mutable {
      detail::OwnThreadScope own;
      body();
    }).detach();
  } catch (...) {
    detail::own_thread_not_started();
    throw;
  }
}

// Whether a thread of the host program runs in the process, other than the ones listed (the calling thread and the
// module's own, by their thread ids); asked by a forked copy's end, without the Python interpreter lock, and without
// any lock of the module held.
using HostThreadsProbe = bool (*)(std::span<const pid_t> not_the_hosts);

// Installs the host's probe (any thread; the latest counts). The Python layer installs one that counts the threads
// that run Python: a copy then ends as a Python program does, which waits for its own threads but never for those a
// library runs (Zenoh's runtime, which a copy that opened a bus of its own has, a resolver's). Without one, every
// thread not listed counts.
void set_host_threads_probe(HostThreadsProbe probe) noexcept;

// Ends a forked copy whose program is done on the calling thread, the one the copy was forked on: its code returned
// (or is returning) to where the parent's work would go on, which the copy does not have. Waits while a thread of
// the host program runs in the process (as the probe above tells; the copy lives on for them as it would without
// the module), then stops the module's runtime and exits with status 0, as a process whose last thread ended does.
// Call it without the Python interpreter lock. Never returns.
[[noreturn]] void end_forked_copy() noexcept;

}  // namespace tryx
