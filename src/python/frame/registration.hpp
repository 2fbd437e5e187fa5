// Registering a module's classes and functions from an ordered table, and the module add operation.
#pragma once

#include <Python.h>

#include <vector>

namespace tryx::python {

// One row of a registration table: a class (its type object accessor) or a module function.
struct ModuleEntry {
  PyTypeObject* (*type)();
  PyMethodDef* (*function)();
};

// Registers the rows in order, stopping at the first failure: 0, or -1 with the error set.
int run_module_table(PyObject* module, const std::vector<ModuleEntry>& entries);

// Appends the name to the module's __all__ (made when missing) and sets the attribute. -1 with an
// exception set on failure.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);

}  // namespace tryx::python
