// A guard that lets go of the interpreter lock while the configuration files are read.
#pragma once

#include <Python.h>

namespace tryx::python {

// Releases the interpreter lock for the guard's life and takes it back on every way out, exceptions included,
// so that a slow file system stalls only the thread that reads. Nothing inside may touch Python.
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

}  // namespace tryx::python
