// Python exceptions as plain values: built anywhere without the interpreter lock, raised only at the boundary.
#pragma once

#include <string>

#include <Python.h>

namespace tryx::python {

enum class ExceptionKind {
  runtime_error,
  value_error,
  type_error,
  stop_async_iteration,
  // An internal fault of an entry point (a class derived directly from BaseException).
  fault,
};

struct ErrorValue {
  ExceptionKind kind = ExceptionKind::runtime_error;
  std::string message;
};

inline ErrorValue runtime_error(std::string message) { return {ExceptionKind::runtime_error, std::move(message)}; }
inline ErrorValue value_error(std::string message) { return {ExceptionKind::value_error, std::move(message)}; }
inline ErrorValue type_error(std::string message) { return {ExceptionKind::type_error, std::move(message)}; }

// Sets the error as the current Python exception (str() of it is exactly the message) and returns nullptr.
// Needs the interpreter lock.
PyObject* raise(const ErrorValue& error);

// A new reference to the exception object for the error, for handing to a future; nullptr on failure.
PyObject* exception_object(const ErrorValue& error);

}  // namespace tryx::python
