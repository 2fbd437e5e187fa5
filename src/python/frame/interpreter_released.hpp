// Letting go of the interpreter lock while a thread waits or works without Python: a guard for a scope, and a
// call that runs one function so.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

namespace tryx::python {

// Releases the interpreter lock for the guard's life and takes it back on every way out, exceptions included,
// so that a slow file system or a wait stalls only the thread inside. Nothing inside may touch Python.
// The destructor may throw: taking the lock back after the interpreter's shutdown began ends the thread by
// unwinding its stack, which must reach the entry guard (see hold_thread_ended_by_interpreter).
class InterpreterReleased {
 public:
  InterpreterReleased() : state_(PyEval_SaveThread()) {}
  ~InterpreterReleased() noexcept(false) { PyEval_RestoreThread(state_); }
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn()` without the interpreter lock and takes the lock back before returning its value or rethrowing
// what it threw. A thread being ended by the system (a forced unwind) unwinds without taking the lock back.
// Needs the interpreter lock; `fn` must not touch Python.
template <class F, class R = std::invoke_result_t<F&>>
R without_interpreter_lock(F&& fn) {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr escaped;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      result.emplace(fn());
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    escaped = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (escaped) std::rethrow_exception(escaped);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace tryx::python
