// Reference releases from threads that do not hold the interpreter lock.
#include "python/frame/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/process_stamp.hpp"
#include "python/frame/interpreter.hpp"

namespace tryx::python {
namespace {

// Leaked: native threads may still drop references while static destructors run at exit.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

std::atomic<PendingReleases*> current_pending{nullptr};

// A forked copy has only the forking thread: the queue's lock may have been held, and its list half changed, by a
// thread that is not there. The copy leaves that queue alone (the references on it stay unreleased there, as
// with everything else it inherited) and queues its own releases anew.
void renew_pending_in_copy() noexcept { current_pending.store(new PendingReleases(), std::memory_order_release); }

constexpr ForkRenewal kRenewal{.in_copy = &renew_pending_in_copy};

PendingReleases& pending() {
  static const bool made = [] {
    current_pending.store(new PendingReleases(), std::memory_order_release);
    renew_after_fork(ForkStep::release_queue, kRenewal);
    return true;
  }();
  static_cast<void>(made);
  return *current_pending.load(std::memory_order_acquire);
}

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (pending(), true);

}  // namespace

void PyRef::reset(PyObject* stolen) noexcept {
  PyObject* old = std::exchange(object_, stolen);
  if (old != nullptr) release_reference(old);
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  // After finalisation has begun the object may already be gone; leaking is the only safe choice.
  if (!interpreter_alive()) return;
  if (this_thread_attached()) {
    Py_DECREF(object);
    return;
  }
  PendingReleases& queue = pending();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
  queue.any.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  PendingReleases& queue = pending();
  if (!queue.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.objects);
    queue.any.store(false, std::memory_order_release);
  }
  for (PyObject* object : batch) Py_DECREF(object);
}

namespace testing {

void hold_deferred_releases() noexcept { pending().mutex.lock(); }
void let_go_deferred_releases() noexcept { pending().mutex.unlock(); }

}  // namespace testing

}  // namespace tryx::python
