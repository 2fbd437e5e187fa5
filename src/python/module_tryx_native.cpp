// Entry point of the tryx_native extension module (multi-phase initialisation).
#include <Python.h>

#include "python/registry.hpp"

namespace {

// Without the GIL slot, importing this module into a free-threaded build would switch the lock
// back on.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&tryx::python::tryx_native_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Size 0 means no per-module state; multi-phase initialisation refuses a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tryx_native", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tryx_native() { return PyModuleDef_Init(&module_def); }
