// The event loops' completion queues: made per loop, drained on the loop's thread, woken by eventfd or by the
// completion thread.
#include "python/frame/loop_queue.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <asio/post.hpp>

#include "common/runtime.hpp"
#include "python/frame/interpreter.hpp"

namespace tryx::python::detail {
namespace {

// Interpreter objects the queues use, made with the first queue.
struct Names {
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* add_reader = nullptr;
  PyObject* context_kwnames = nullptr;
};

Names names;

bool init_names() {
  if (names.call_soon_threadsafe == nullptr) names.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  if (names.add_reader == nullptr) names.add_reader = PyUnicode_InternFromString("add_reader");
  if (names.context_kwnames == nullptr) names.context_kwnames = Py_BuildValue("(s)", "context");
  return names.call_soon_threadsafe != nullptr && names.add_reader != nullptr && names.context_kwnames != nullptr;
}

// The loops that have a queue: kept while the loop lives (a weak reference's callback drops the entry).
// Touched only with the interpreter lock held.
struct LoopEntry {
  PyObject* loop;
  PyRef weak;
  std::shared_ptr<LoopQueue> queue;
};
std::vector<LoopEntry>* loop_entries = new std::vector<LoopEntry>();
// Queues a forked copy inherited and replaced: kept unreleased (closing nothing, completing nothing of the
// parent's).
std::vector<std::shared_ptr<LoopQueue>>* inherited_queues = new std::vector<std::shared_ptr<LoopQueue>>();

void drain_queue(LoopQueue& queue) {
  // The parent's queue, reached in a forked copy through the epoll instance they share: its wake-up and its items
  // are the parent's to take.
  if (!queue.made.made_here()) return;
  if (queue.fd >= 0) {
    std::uint64_t count = 0;
    while (::read(queue.fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  std::vector<std::shared_ptr<Bridge>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.items);
    queue.wake_pending = false;
  }
  for (auto& bridge : batch) complete_on_loop(*bridge);
  batch.clear();
  // References dropped on the runtime's threads (the works' captures) are released here too.
  apply_deferred_releases();
}

// The drain callable: its self is a capsule holding a weak pointer to the queue.
PyObject* drain_callable(PyObject* self, PyObject*) {
  auto* weak = static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(self, "tryx.loop_queue"));
  if (weak == nullptr) return nullptr;
  if (auto queue = weak->lock()) drain_queue(*queue);
  Py_RETURN_NONE;
}

PyMethodDef drain_def = {"_tryx_drain_completions", drain_callable, METH_NOARGS, nullptr};

void free_weak_queue(PyObject* capsule) {
  delete static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, "tryx.loop_queue"));
}

PyObject* forget_loop(PyObject*, PyObject* weak) {
  auto& entries = *loop_entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->weak.get() == weak) {
      LoopEntry gone = std::move(*it);
      entries.erase(it);
      if (!gone.queue->made.made_here()) inherited_queues->push_back(std::move(gone.queue));
      break;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef forget_loop_def = {"_tryx_forget_loop", forget_loop, METH_O, nullptr};
PyObject* forget_loop_function = nullptr;

// The completion thread's step for queues whose loop watches no eventfd: wake the loop through
// call_soon_threadsafe. A closed loop refuses; its futures stay pending.
void wake_through_completion_thread(std::shared_ptr<LoopQueue> queue) {
  asio::post(shared_runtime().completions(), [queue = std::move(queue)]() mutable {
    Attach python;
    if (!python) return;
    PyObject* args[] = {queue->loop, queue->drain.get(), Py_None};
    PyObject* handle = PyObject_VectorcallMethod(names.call_soon_threadsafe, args,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.context_kwnames);
    if (handle == nullptr) PyErr_WriteUnraisable(queue->loop);
    Py_XDECREF(handle);
    // The queue may hold the last reference to the drain function: released here with the lock.
    queue.reset();
  });
}

}  // namespace

LoopQueue::~LoopQueue() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<LoopQueue> queue_of(PyObject* loop) {
  auto& entries = *loop_entries;
  LoopEntry* inherited = nullptr;
  for (auto& entry : entries) {
    if (entry.loop != loop) continue;
    if (entry.queue->made.made_here()) return entry.queue;
    inherited = &entry;
  }
  if (!init_names()) return nullptr;
  auto queue = std::make_shared<LoopQueue>();
  queue->loop = loop;
  PyRef capsule = PyRef::steal(PyCapsule_New(new std::weak_ptr<LoopQueue>(queue), "tryx.loop_queue", free_weak_queue));
  if (!capsule) return nullptr;
  queue->drain = PyRef::steal(PyCFunction_New(&drain_def, capsule.get()));
  if (!queue->drain) return nullptr;
  if (forget_loop_function == nullptr) {
    forget_loop_function = PyCFunction_New(&forget_loop_def, nullptr);
    if (forget_loop_function == nullptr) return nullptr;
  }
  PyRef weak = inherited != nullptr ? PyRef() : PyRef::steal(PyWeakref_NewRef(loop, forget_loop_function));
  if (inherited == nullptr && !weak) {
    // A loop that takes no weak reference cannot be told apart from a later one at its address: it gets a
    // queue of its own per awaitable, woken through the completion thread.
    PyErr_Clear();
    return queue;
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    PyRef fd_object = PyRef::steal(PyLong_FromLong(fd));
    PyRef added = fd_object ? PyRef::steal(PyObject_CallMethodObjArgs(loop, names.add_reader, fd_object.get(),
                                                                      queue->drain.get(), nullptr))
                            : PyRef();
    if (added) {
      queue->fd = fd;
    } else {
      // Loops without add_reader (NotImplementedError) are woken through the completion thread.
      PyErr_Clear();
      ::close(fd);
    }
  }
  if (inherited != nullptr) {
    // The loop's entry (and its weak reference) stays; only its queue becomes the copy's own.
    inherited_queues->push_back(std::exchange(inherited->queue, queue));
    return queue;
  }
  entries.push_back(LoopEntry{loop, std::move(weak), queue});
  return queue;
}

void enqueue_completion(std::shared_ptr<LoopQueue> queue, std::shared_ptr<Bridge> bridge) {
  bool wake = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->items.push_back(std::move(bridge));
    wake = !std::exchange(queue->wake_pending, true);
  }
  if (!wake) return;
  if (queue->fd >= 0) {
    const std::uint64_t one = 1;
    while (::write(queue->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  } else {
    wake_through_completion_thread(std::move(queue));
  }
}

}  // namespace tryx::python::detail
