// Entering the Python interpreter from native threads, and staying out of it once it shuts down.
//
// Native threads (the runtime's pools and completion thread) enter the interpreter only through
// Attach. Once Python has begun to shut down (its atexit callbacks run, or finalisation started) Attach
// refuses, so no thread takes the interpreter lock of a dying interpreter. The shutdown callback waits,
// with a bound, for threads that are briefly inside; a thread inside a long call (LongPythonCall) is not waited
// for, and the interpreter ends that thread if it ever tries to take the lock back: its stack is unwound as far as
// its Attach guard, which keeps it there until the process ends.
//
// At the very end of the interpreter's finalisation the shared runtime is stopped, before the process's exit
// handlers and static destructors run (stop_runtime_when_interpreter_ends).
//
// Never enter the interpreter from a coroutine running on the workers: a worker waiting for the interpreter lock
// holds up every task. Hop to a pool (run_user_code for user code, run_blocking for the module's own short work
// with Python objects) and attach there. Attach in the function that enters, never across a co_await: the guard
// is where a thread ended by the interpreter stops unwinding, short of any coroutine frame.
#pragma once

#include "common/process_stamp.hpp"

namespace tryx::python {

// False once the interpreter has begun to shut down; native threads must not take the interpreter lock then.
// Cheap; safe from any thread.
bool interpreter_alive() noexcept;

// Takes the interpreter lock on this thread for the guard's life, unless the interpreter is shutting down
// (then attached() is false and nothing was taken). Applies the queued reference releases on the way in.
// Nests. A thread with no interpreter thread state gets one at its first guard and keeps it for the thread's life
// (swapped in and out by each guard); when none can be made (memory used up), throws std::runtime_error saying so,
// and the caller's job fails with it rather than the process. Not noexcept on purpose: see the file comment.
class Attach {
 public:
  Attach();
  ~Attach();
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

  bool attached() const noexcept { return attached_; }
  explicit operator bool() const noexcept { return attached_; }

 private:
  bool attached_ = false;
  int state_ = 0;
  // This guard made the thread's state: on its way out it only swaps it out.
  bool made_state_ = false;
};

// Whether this thread holds the interpreter lock (has an attached thread state). Guards check it on their way
// out: when the interpreter ends a thread during shutdown, it unwinds the thread's stack without the lock, and
// nothing may touch the interpreter then.
bool this_thread_attached() noexcept;

// Marks a stretch, inside an Attach, that may run user code for long (a Python callback, asyncio.run): the
// shutdown callback does not wait for it. User code that forks the process comes back to the end of the stretch in
// the copy too, where what follows is the parent's work: the copy's program ends there (end_forked_copy), and this
// thread never leaves the stretch.
class LongPythonCall {
 public:
  LongPythonCall() noexcept;
  ~LongPythonCall();
  LongPythonCall(const LongPythonCall&) = delete;
  LongPythonCall& operator=(const LongPythonCall&) = delete;

 private:
  ProcessStamp began_;
};

// Registers the shutdown callback with Python's atexit (once per process); needs the interpreter lock. Called by
// the bridge and by Attach; a failure is reported as unraisable and leaves the finalisation checks in place.
void watch_interpreter_shutdown() noexcept;

// Tells a forked copy's end (end_forked_copy) that the host program's threads are the ones that run Python: a copy
// forked on a thread other than the main one then ends once its Python threads have, as a Python program does,
// whatever threads its libraries run (Zenoh's runtime, for a copy that opened a bus of its own). Called at import.
void count_python_threads_as_the_hosts() noexcept;

// Registers, once per process, a last step of the interpreter's finalisation (Py_AtExit) that stops the shared
// runtime (stop_runtime_for_exit): the process's exit handlers and static destructors run next, and no runtime
// thread may run the module's code beside them. Needs the interpreter lock. Called at import and by the bridge.
void stop_runtime_when_interpreter_ends() noexcept;

}  // namespace tryx::python
