// The guard around every call from Python into the system: deferred releases, C++ exceptions, faults.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tryx::python {

// Marks a failure whose Python exception is already set on this thread.
struct Raised {};
inline constexpr Raised raised{};
template <class T>
using PyResult = Result<T, Raised>;

// A state a body cannot continue from. Thrown anywhere inside an entry point, it reaches Python as
// the fault exception (derived directly from BaseException, so `except Exception` does not catch it).
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The process-wide fault exception class (created on first use); nullptr with an error set on failure.
PyObject* fault_exception_type();
// Sets the fault exception with the message (a generic text when it is empty).
void raise_fault(std::string_view message);

// Takes the pending exception as one normalised object (nullptr when none is set).
PyObject* take_exception() noexcept;
// Sets a taken exception pending again; steals the reference.
void restore_exception(PyObject* exception) noexcept;

// Per-thread count of entry points in progress; nonzero means this thread is inside a call from Python.
int entry_depth() noexcept;

// Where a thread that the interpreter ends during its shutdown stays. This interpreter version ends a thread
// that takes its lock back after shutdown began by unwinding the thread's stack (newer versions hold the thread
// instead); that unwinding cannot pass an entry point, which is noexcept and whose catch-all would call into
// the dying interpreter. So the thread waits here, without the interpreter lock, until the process ends.
[[noreturn]] void hold_thread_ended_by_interpreter() noexcept;

class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Runs a body inside the entry guard. The body returns the interpreter's value; a C++ exception that
// escapes it becomes MemoryError (allocation) or the fault exception, and `failure` is returned.
// RAII guards inside the body (borrows) are released before the exception is converted. A thread that the
// interpreter ends inside the body is held here (hold_thread_ended_by_interpreter) and never returns.
template <class R, class F>
R run_guarded(R failure, F&& body) noexcept {
  EntryScope scope;
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    hold_thread_ended_by_interpreter();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_fault(error.what());
  } catch (...) {
    raise_fault({});
  }
  return failure;
}

}  // namespace tryx::python
