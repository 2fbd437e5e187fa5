// The completion queue of each event loop: finished awaitables wait in it until their loop drains it on its
// own thread, woken through an eventfd the loop watches or, for a loop that cannot watch one, by the runtime's
// completion thread through call_soon_threadsafe. The awaitable bridge (awaitable.cpp) fills it.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/process_stamp.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python::detail {

struct Bridge;

// Resolves one finished awaitable's future (the bridge's side of a drain). On the loop's thread with the
// interpreter lock held.
void complete_on_loop(Bridge& bridge);

struct LoopQueue {
  LoopQueue() = default;
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  std::mutex mutex;
  std::vector<std::shared_ptr<Bridge>> items;
  bool wake_pending = false;
  int fd = -1;
  // The eventfd and the wake-up state are the process's that made the queue. A forked copy that inherited a
  // running loop shares that loop's epoll instance, and with it the parent's eventfd: the copy never reads it (it
  // would take the parent's wake-ups) and makes a queue of its own for the loop instead.
  ProcessStamp made;
  // The drain function bound to this queue, and the loop it was made for (borrowed; for call_soon_threadsafe
  // in the fallback, used only while a bridge holds the loop).
  PyRef drain;
  PyObject* loop = nullptr;
};

// The queue of `loop`, made (and its eventfd registered with the loop) on the loop's first awaitable and kept
// while the loop lives; in a forked copy, made anew for a loop whose queue the copy inherited. On the loop's
// thread with the interpreter lock held; nullptr with an exception set on failure.
std::shared_ptr<LoopQueue> queue_of(PyObject* loop);

// Queues a finished awaitable for its loop and wakes the loop unless a wake-up is pending already. Any thread.
void enqueue_completion(std::shared_ptr<LoopQueue> queue, std::shared_ptr<Bridge> bridge);

}  // namespace tryx::python::detail
