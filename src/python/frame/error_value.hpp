// Python exceptions as plain values: built anywhere without the interpreter lock, raised only at the boundary.
#pragma once

#include <Python.h>

#include <concepts>
#include <string>
#include <utility>



namespace tryx::python {

enum class ExceptionKind {
  runtime_error,
  value_error,
  type_error,
  stop_async_iteration,
  // Memory ran out (a std::bad_alloc): MemoryError.
  memory_error,
  // An internal fault of an entry point (a class derived directly from BaseException).
  fault,
};

// An exception class and its message. str() of the raised exception is exactly the message and its
// args hold the message alone.
struct ErrorValue {
  ExceptionKind kind = ExceptionKind::runtime_error;
  std::string message;
};

inline ErrorValue runtime_error(std::string message) { return {ExceptionKind::runtime_error, std::move(message)}; }
inline ErrorValue value_error(std::string message) { return {ExceptionKind::value_error, std::move(message)}; }
inline ErrorValue type_error(std::string message) { return {ExceptionKind::type_error, std::move(message)}; }
inline ErrorValue stop_async_iteration(std::string message) {
  return {ExceptionKind::stop_async_iteration, std::move(message)};
}

inline ErrorValue memory_error(std::string message = "out of memory") {
  return {ExceptionKind::memory_error, std::move(message)};
}

// The one mapping of the core's error values to Python: every error type of the system (each has a
// display() giving its fixed display text) becomes RuntimeError carrying that text.
template <class E>
  requires requires(const E& error) {
    { error.display() } -> std::convertible_to<std::string>;
  }
ErrorValue core_error(const E& error) {
  return runtime_error(error.display());
}

// Sets the error as the current Python exception and returns nullptr. Needs the interpreter lock.
PyObject* raise(const ErrorValue& error);

// A new reference to the exception object for the error, for handing to a future; nullptr on failure.
PyObject* exception_object(const ErrorValue& error);

}  // namespace tryx::python
