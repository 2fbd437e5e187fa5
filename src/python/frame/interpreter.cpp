// Entering the interpreter from native threads, with a shutdown watch that keeps them out of a dying one.
#include "python/frame/interpreter.hpp"

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>

#include "common/own_threads.hpp"
#include "common/process_stamp.hpp"
#include "common/runtime.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python {
namespace {

// How long the shutdown callback waits for threads that are briefly inside the interpreter.
constexpr auto shutdown_grace = std::chrono::seconds(2);

// Leaked: native threads may still look at it while static destructors run at exit.
struct ShutdownWatch {
  std::mutex mutex;
  std::condition_variable left;
  // Threads that passed the alive check and have not yet left the interpreter (long calls excluded).
  int inside = 0;
  std::atomic<bool> closing{false};
  std::atomic<bool> registered{false};
};

// This thread's share of ShutdownWatch::inside.
thread_local int inside_here = 0;

std::atomic<ShutdownWatch*> current_watch{nullptr};

// A forked copy has only the forking thread: the others counted inside are not there to leave, and the watch's
// lock may have been held by one of them. The copy starts a watch of its own that counts this thread alone.
void renew_watch_in_copy() noexcept {
  ShutdownWatch* inherited = current_watch.load(std::memory_order_relaxed);
  auto* fresh = new ShutdownWatch();
  fresh->inside = inside_here;
  fresh->closing.store(inherited->closing.load(std::memory_order_relaxed), std::memory_order_relaxed);
  fresh->registered.store(inherited->registered.load(std::memory_order_relaxed), std::memory_order_relaxed);
  current_watch.store(fresh, std::memory_order_release);
}

constexpr ForkRenewal kRenewal{.in_copy = &renew_watch_in_copy};

ShutdownWatch& watch() {
  static const bool made = [] {
    current_watch.store(new ShutdownWatch(), std::memory_order_release);
    renew_after_fork(ForkStep::interpreter_watch, kRenewal);
    return true;
  }();
  static_cast<void>(made);
  return *current_watch.load(std::memory_order_acquire);
}

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Counts this thread in as inside the interpreter, unless it is shutting down (then false).
bool enter(ShutdownWatch& w) {
  std::lock_guard lock(w.mutex);
  if (!interpreter_alive()) return false;
  ++w.inside;
  ++inside_here;
  return true;
}

void leave(ShutdownWatch& w) {
  std::lock_guard lock(w.mutex);
  --inside_here;
  if (--w.inside == 0) w.left.notify_all();
}

// The thread state that Attach made for this thread, kept from one entry to the next for the thread's life:
// making and deleting one per entry maps, faults in and unmaps its frame stack every time. The thread's end
// deletes it while the interpreter lives; once the interpreter is shutting down it is left alone, and the
// interpreter frees it with its other thread states. A child forked from this process has only the forking
// thread, whose state the interpreter keeps for it.
struct KeptThreadState {
  PyThreadState* state = nullptr;

  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (state == nullptr) return;
    ShutdownWatch& w = watch();
    if (!enter(w)) return;
    if (current_thread_state() != state) PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    leave(w);
  }
};

thread_local KeptThreadState kept_thread_state;

// Python's atexit runs this before finalisation starts: from now on no native thread enters, and the ones
// briefly inside (delivering a result, releasing references) are given time to leave.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  ShutdownWatch& w = watch();
  {
    std::lock_guard lock(w.mutex);
    w.closing.store(true, std::memory_order_release);
  }
  without_interpreter_lock([&w] {
    std::unique_lock lock(w.mutex);
    w.left.wait_for(lock, shutdown_grace, [&w] { return w.inside == 0; });
  });
  apply_deferred_releases();
  Py_RETURN_NONE;
}

PyMethodDef exit_callback_def = {"_tryx_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// The interpreter is gone; the handlers of exit() and the static destructors come next. A runtime thread still
// running a task then would use what they free (the module's static tables, the TLS library's state).
void stop_runtime_after_finalisation() { tryx::stop_runtime_for_exit(shutdown_grace); }

// The runtime's probe before the pool for user code grows: the lock taken at once (well within one switch
// interval) means no Python code is running, so jobs held up wait on something else. An interpreter that is gone
// or ending says free: the pool then grows as it would without a probe.
bool interpreter_lock_was_free() {
  const auto asked = std::chrono::steady_clock::now();
  try {
    Attach python;
    if (!python) return true;
  } catch (const std::runtime_error&) {
    // No thread state for this thread: the lock cannot be asked about, and the pool grows as without a probe.
    return true;
  }
  return std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(1);
}

// A forked copy's host threads: the ones with a Python thread state, alive in this process and not listed. A state
// not yet bound to a thread stands for one being started (threading makes the state first). The walk holds the
// interpreter lock, with which a thread's state leaves the list. Called without the lock, from a thread that may
// have no state any more (its own thread function returned): the state made for the walk is its own, listed.
bool python_threads_run(std::span<const pid_t> not_the_hosts) {
  if (!Py_IsInitialized() || finalizing()) return false;
  const PyGILState_STATE held = PyGILState_Ensure();
  [[maybe_unused]] const pid_t process = ::getpid();
  bool found = false;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state != nullptr && !found;
       state = PyThreadState_Next(state)) {
    const auto thread = static_cast<pid_t>(state->native_thread_id);
    if (thread == 0) {
      found = true;
    } else if (std::find(not_the_hosts.begin(), not_the_hosts.end(), thread) == not_the_hosts.end()) {
      // A state left from a thread of the parent's (a fork the interpreter did not see) names no thread here.
      // Where a thread cannot be asked for by its id, the state counts.
#if defined(SYS_tgkill)
      found = ::syscall(SYS_tgkill, process, thread, 0) == 0 || errno != ESRCH;
#else
      found = true;
#endif
    }
  }
  PyGILState_Release(held);
  return found;
}

}  // namespace

void count_python_threads_as_the_hosts() noexcept { set_host_threads_probe(&python_threads_run); }

bool interpreter_alive() noexcept {
  return !watch().closing.load(std::memory_order_acquire) && Py_IsInitialized() && !finalizing();
}

bool this_thread_attached() noexcept { return current_thread_state() != nullptr; }

Attach::Attach() {
  ShutdownWatch& w = watch();
  if (!enter(w)) return;
  {
    InterpreterLockWait waiting;
    if (PyGILState_GetThisThreadState() != nullptr) {
      state_ = static_cast<int>(PyGILState_Ensure());
    } else {
      // A thread without a thread state: it is made here, because PyGILState_Ensure ends the process when it
      // cannot make one (memory running out among many threads). Made this way it is also the thread's state for
      // PyGILState calls, which never remove it (its count starts at one): it stays for the thread's life.
      PyThreadState* state = PyThreadState_New(PyInterpreterState_Main());
      if (state == nullptr) {
        leave(w);
        throw std::runtime_error("could not create a Python thread state for this thread (out of memory)");
      }
      kept_thread_state.state = state;
      PyEval_RestoreThread(state);
      made_state_ = true;
    }
  }
  attached_ = true;
  watch_interpreter_shutdown();
  apply_deferred_releases();
}

Attach::~Attach() {
  if (!attached_) return;
  if (!this_thread_attached()) {
    // The interpreter has ended this thread: it came back from a call once finalisation had begun, and its stack is
    // being unwound without the lock. Further out the unwinding could meet a coroutine frame (a serving loop that
    // called its handler), which cannot survive it: the process would abort. The thread stays here instead, as the
    // runtime's own threads do once it is stopped, until the process ends.
    leave(watch());
    for (;;) ::pause();
  }
  if (made_state_) {
    PyEval_SaveThread();
  } else {
    PyGILState_Release(static_cast<PyGILState_STATE>(state_));
  }
  leave(watch());
}

LongPythonCall::LongPythonCall() noexcept { leave(watch()); }

LongPythonCall::~LongPythonCall() {
  if (!began_.made_here()) [[unlikely]] {
    // The user code forked and this is the copy's one thread, back from it. What would follow is the parent's work
    // (a result for a thread of the parent's, locks a thread of the parent's may hold): the copy ends here instead,
    // once its own threads have ended (they need the interpreter lock, let go of for good).
    if (this_thread_attached()) PyEval_SaveThread();
    end_forked_copy();
  }
  ShutdownWatch& w = watch();
  std::lock_guard lock(w.mutex);
  ++w.inside;
  ++inside_here;
}

void watch_interpreter_shutdown() noexcept {
  stop_runtime_when_interpreter_ends();
  ShutdownWatch& w = watch();
  if (w.registered.load(std::memory_order_acquire) || w.registered.exchange(true)) return;
  PyObject* callback = PyCFunction_New(&exit_callback_def, nullptr);
  PyObject* atexit = callback != nullptr ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* registered = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;
  if (registered == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    w.registered.store(false);
  }
  Py_XDECREF(registered);
  Py_XDECREF(atexit);
  Py_XDECREF(callback);
}

void stop_runtime_when_interpreter_ends() noexcept {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  set_interpreter_idle_probe(&interpreter_lock_was_free);
  // Py_AtExit refuses only when its table of 32 steps is full; the runtime then runs on through the exit.
  if (Py_AtExit(&stop_runtime_after_finalisation) != 0) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "tryx_native: no room to register the runtime's stop at exit", 1) < 0)
      PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace tryx::python
