// Reference releases from threads that do not hold the interpreter lock.
#include "python/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "python/interpreter.hpp"

namespace tryx::python {
namespace {

std::mutex pending_mutex;
std::vector<PyObject*> pending;
std::atomic<bool> have_pending{false};

// Whether this thread is attached to the interpreter (holds the lock on a build with one).
bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

}  // namespace

void PyRef::reset(PyObject* stolen) noexcept {
  PyObject* old = std::exchange(object_, stolen);
  if (old != nullptr) release_reference(old);
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  // After finalisation has begun the object may already be gone; leaking is the only safe choice.
  if (!interpreter_alive()) return;
  if (attached()) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(pending_mutex);
  pending.push_back(object);
  have_pending.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  if (!have_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    batch.swap(pending);
    have_pending.store(false, std::memory_order_release);
  }
  for (PyObject* object : batch) Py_DECREF(object);
}

}  // namespace tryx::python
