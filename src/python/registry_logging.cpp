// The module body of py_logging: its registration table (kept apart so that py_logging links only
// what its functions need, not every class of tryx_native).
#include <vector>

#include "python/frame/entry.hpp"
#include "python/frame/registration.hpp"
#include "python/registry.hpp"

// The names of py_logging in their fixed order.
#define TRYX_PY_LOGGING_TABLE(FUNCTION) \
  FUNCTION(init_tracing)                \
  FUNCTION(log_test_message)

namespace tryx::python {

#define TRYX_DECLARE_TABLE_FUNCTION(name) PyMethodDef* name##_function();
#define TRYX_FUNCTION_ENTRY(name) ModuleEntry{nullptr, &name##_function},
TRYX_PY_LOGGING_TABLE(TRYX_DECLARE_TABLE_FUNCTION)

namespace {

const std::vector<ModuleEntry> py_logging_entries = {TRYX_PY_LOGGING_TABLE(TRYX_FUNCTION_ENTRY)};

}  // namespace

int py_logging_exec(PyObject* module) {
  return run_guarded<int>(-1, [&] { return run_module_table(module, py_logging_entries); });
}

}  // namespace tryx::python
