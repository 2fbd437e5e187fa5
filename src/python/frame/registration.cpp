// The steps of the module bodies: registering one class or function, and the module add operation.
#include "python/frame/registration.hpp"

#include <string>

#include "python/frame/classes.hpp"
#include "python/frame/entry.hpp"

namespace tryx::python {
namespace {

// Passes the type on without giving up a reference: setting the attribute takes its own, so only
// the temporary name is dropped here.
int add_class(PyObject* module, const ModuleEntry& entry) {
  PyTypeObject* type = entry.type();
  if (type == nullptr) return -1;
  PyObject* name = PyUnicode_FromString(class_name(type));
  if (name == nullptr) return -1;
  const int status = add_to_module(module, name, reinterpret_cast<PyObject*>(type));
  Py_DECREF(name);
  return status;
}

int add_function(PyObject* module, const ModuleEntry& entry) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  // The module becomes the function's self and its name the function's `__module__`; the function
  // takes its own references, so module_name can go at once.
  PyObject* function = PyCFunction_NewEx(entry.function(), module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  // Stays -1 unless the add runs, so a failed lookup and a non-str name share the cleanup below.
  int status = -1;
  if (name != nullptr && !PyUnicode_Check(name)) {
    raise_type_check(name, "str");
  } else if (name != nullptr) {
    status = add_to_module(module, name, function);
  }
  Py_XDECREF(name);
  Py_DECREF(function);
  return status;
}

}  // namespace

int run_module_table(PyObject* module, const std::vector<ModuleEntry>& entries) {
  if (!PyModule_Check(module)) {
    raise_type_check(module, "module");
    return -1;
  }
  for (const ModuleEntry& entry : entries) {
    // A row with a type is a class whatever its function holds; without one, the function accessor
    // is called unchecked and must be set.
    const int status = entry.type != nullptr ? add_class(module, entry) : add_function(module, entry);
    if (status < 0) return -1;
  }
  return 0;
}

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute leads to a new list; any other lookup error goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    raise_type_check(all, "list");
    Py_DECREF(all);
    return -1;
  }
  // Duplicates are not looked for: adding "f" twice lists it twice, while the attribute keeps the
  // later value.
  const int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) {
    PyObject* error = take_exception();
    PyObject* text = error != nullptr ? PyObject_Str(error) : nullptr;
    const char* detail = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    // Copies the detail before text is released, since the pointer is into that string's own
    // buffer.
    std::string message = std::string("could not append __name__ to __all__: ") + (detail ? detail : "");
    Py_XDECREF(text);
    Py_XDECREF(error);
    PyErr_Clear();
    throw Fault(message);
  }
  return PyObject_SetAttr(module, name, value);
}

}  // namespace tryx::python
