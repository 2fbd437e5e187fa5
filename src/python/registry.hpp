// The module bodies: every class and function of each module, registered in a fixed order.
#pragma once

#include <Python.h>

namespace tryx::python {

// The execution slots of the two modules: 0, or -1 with the import's exception set.
int tryx_native_exec(PyObject* module);
int py_logging_exec(PyObject* module);

}  // namespace tryx::python
