// The guard around every call from Python into the system: deferred releases, C++ exceptions, faults.
#pragma once

#include <Python.h>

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

class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Runs a body inside the entry guard. The body returns the interpreter's value; a C++ exception that
// escapes it becomes MemoryError (allocation) or the fault exception, and `failure` is returned.
// RAII guards inside the body (borrows) are released before the exception is converted.
template <class R, class F>
R run_guarded(R failure, F&& body) noexcept {
  EntryScope scope;
  try {
    return body();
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
