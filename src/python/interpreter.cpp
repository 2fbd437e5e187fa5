/*
 * Combines two interpreter state queries; the finalising one has a public name only from Python
 * 3.13.
 */
#include "python/interpreter.hpp"

#include <Python.h>

namespace tryx::python {

bool interpreter_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace tryx::python
