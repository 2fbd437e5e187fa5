// One step under native locks, taken by a thread that holds the interpreter lock without ever waiting for them
// with it held.
#pragma once

#include <mutex>
#include <utility>

#include "python/frame/interpreter_released.hpp"

namespace tryx::python {
namespace detail {

template <class Lock>
bool try_lock_all(Lock& lock) {
  return lock.try_lock();
}
template <class First, class Second, class... Rest>
bool try_lock_all(First& first, Second& second, Rest&... rest) {
  return std::try_lock(first, second, rest...) == -1;
}

}  // namespace detail

// Runs `step()` with `locks` held and returns what it returns. When they are all free they are taken at once and
// the step runs as it is. Else the interpreter lock is let go while they are waited for, the step runs, and they
// are let go before the interpreter lock is taken back: a holder that keeps one long (a worker copying a large
// conversation) stalls only this thread, not every Python thread, and never waits for the interpreter lock
// behind a thread that waits for it. Needs the interpreter lock; `step` must not touch Python.
template <class Step, class... Locks>
auto locked_step(Step&& step, Locks&... locks) {
  if (detail::try_lock_all(locks...)) {
    std::scoped_lock held(std::adopt_lock, locks...);
    return step();
  }
  return without_interpreter_lock([&] {
    std::scoped_lock held(locks...);
    return step();
  });
}

}  // namespace tryx::python
