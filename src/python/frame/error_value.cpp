// Turning error values into Python exceptions.
#include "python/frame/error_value.hpp"

#include "python/frame/entry.hpp"

namespace tryx::python {
namespace {

// Builds a Python exception from a kind and a message, either as an object to keep or set as the
// current error. raise goes through exception_object, which picks the class here; a null class or
// object means a Python error is already pending.
PyObject* exception_type(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::value_error:
      return PyExc_ValueError;
    case ExceptionKind::type_error:
      return PyExc_TypeError;
    case ExceptionKind::stop_async_iteration:
      return PyExc_StopAsyncIteration;
    case ExceptionKind::memory_error:
      return PyExc_MemoryError;
    case ExceptionKind::fault:
      return fault_exception_type();
    case ExceptionKind::runtime_error:
      break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* exception_object(const ErrorValue& error) {
  PyObject* type = exception_type(error.kind);
  if (type == nullptr) return nullptr;
  PyObject* text = PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace");
  if (text == nullptr) return nullptr;
  // Calling the class with one argument makes the text the sole entry of args.
  PyObject* exception = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return exception;
}

PyObject* raise(const ErrorValue& error) {
  PyObject* exception = exception_object(error);
  if (exception != nullptr) {
    // PyErr_SetObject takes its own reference, so the one from exception_object is dropped
    // afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
  }
  return nullptr;
}

}  // namespace tryx::python
