// A guard that lets go of the interpreter lock while the configuration files are read.
#pragma once

#include <Python.h>

namespace tryx::python {

// Releases the interpreter lock for the guard's life and takes it back on every way out, exceptions included,
// so that a slow file system stalls only the thread that reads. Nothing inside may touch Python.
class InterpreterReleased {
 public:
  InterpreterReleased() : state_(PyEval_SaveThread()) {}
  ~InterpreterReleased() { PyEval_RestoreThread(state_); }
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace tryx::python
