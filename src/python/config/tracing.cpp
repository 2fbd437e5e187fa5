// The module functions init_tracing and log_test_message, shared by tryx_native and py_logging.
#include <atomic>
#include <string>

#include "config/tracing.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"

namespace tryx::python {

PyMethodDef* init_tracing_function();
PyMethodDef* log_test_message_function();

namespace {

// Each extension module links its own copy of the core, but the system's records are written through the
// copy inside tryx_native, so there must be one logger and it must live there. A call that reaches the
// py_logging copy is handed to tryx_native's function of the same name.
//
// Returns tryx_native's function (a new reference) when this copy is another one; nullptr when this copy is
// tryx_native's own or tryx_native cannot be reached (then the work is done here). No error is left set.
PyObject* tryx_native_function(const char* name, const PyMethodDef* own) {
  // 1: this copy is tryx_native's; 0: not known yet.
  static std::atomic<int> is_native{0};
  if (is_native.load(std::memory_order_relaxed) == 1) return nullptr;
  PyObject* module = PyImport_ImportModule("tryx_native");
  PyObject* function = module != nullptr ? PyObject_GetAttrString(module, name) : nullptr;
  Py_XDECREF(module);
  if (function == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyCFunction_Check(function) && PyCFunction_GetFunction(function) == own->ml_meth) {
    is_native.store(1, std::memory_order_relaxed);
    Py_DECREF(function);
    return nullptr;
  }
  return function;
}

PyObject* logging_init_tracing() {
  if (PyObject* forward = tryx_native_function("init_tracing", init_tracing_function())) {
    PyObject* result = PyObject_CallNoArgs(forward);
    Py_DECREF(forward);
    // init_tracing never raises.
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
    Py_RETURN_NONE;
  }
  {
    // The configuration files that give the level are read without the interpreter lock.
    InterpreterReleased released;
    config::init_tracing();
  }
  Py_RETURN_NONE;
}

PyObject* logging_log_test_message(std::string message) {
  if (PyObject* forward = tryx_native_function("log_test_message", log_test_message_function())) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    PyObject* result = text != nullptr ? PyObject_CallOneArg(forward, text) : nullptr;
    Py_XDECREF(text);
    Py_DECREF(forward);
    return result;
  }
  config::log_test_message(message);
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef* init_tracing_function() { return function<&logging_init_tracing>("init_tracing"); }

PyMethodDef* log_test_message_function() {
  return function<&logging_log_test_message>("log_test_message", {"message"});
}

}  // namespace tryx::python
