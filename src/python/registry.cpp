// The registration tables of tryx_native and py_logging and the module bodies that run them.
#include "python/registry.hpp"

#include <string>
#include <vector>

#include "python/classes.hpp"
#include "python/entry.hpp"

// The names of tryx_native in their fixed order. Each class group adds its one line when its class is
// complete: CLASS(Name) for the class whose native value is tryx::python::Name (its source says
// TRYX_DEFINE_CLASS(Name, ...)), FUNCTION(name) for a module function whose definition comes from
// `PyMethodDef* name_function()`.
#define TRYX_NATIVE_TABLE(CLASS, FUNCTION) \
  CLASS(ConfigLoader)                      \
  /* CLASS(BusConfig) */                   \
  /* CLASS(Bus) */                         \
  /* CLASS(Publisher) */                   \
  /* CLASS(Subscriber) */                  \
  /* CLASS(Query) */                       \
  /* CLASS(Queryable) */                   \
  /* CLASS(QueryStreamIterator) */         \
  /* CLASS(StreamSender) */                \
  /* CLASS(Caller) */                      \
  /* CLASS(Callable) */                    \
  CLASS(AgentConfig)                       \
  CLASS(Agent)                             \
  /* CLASS(AgentRpcClient) */              \
  /* CLASS(AgentCallableServer) */         \
  CLASS(PythonTool)                        \
  /* CLASS(McpClient) */                   \
  /* CLASS(LlmMessage) */                  \
  /* CLASS(HookEvent) */                   \
  /* CLASS(HookDecision) */                \
  /* CLASS(HookContext) */                 \
  /* CLASS(HookRegistry) */                \
  /* CLASS(AgentPlugin) */                 \
  /* CLASS(PluginRegistry) */              \
  /* CLASS(LlmRequestWrapper) */           \
  /* CLASS(LlmResponseWrapper) */          \
  /* CLASS(ToolCallWrapper) */             \
  /* CLASS(ToolResultWrapper) */           \
  CLASS(LlmUsage)                          \
  CLASS(PromptTokensDetails)               \
  CLASS(TokenUsage)                        \
  CLASS(TokenBudgetReport)                 \
  CLASS(BudgetStatus)                      \
  FUNCTION(init_tracing)                   \
  FUNCTION(log_test_message)

// The names of py_logging in their fixed order.
#define TRYX_PY_LOGGING_TABLE(FUNCTION) \
  FUNCTION(init_tracing)                \
  FUNCTION(log_test_message)

namespace tryx::python {

#define TRYX_DECLARE_TABLE_CLASS(Name) \
  struct Name;                         \
  TRYX_DECLARE_CLASS(Name);
#define TRYX_DECLARE_TABLE_FUNCTION(name) PyMethodDef* name##_function();
TRYX_NATIVE_TABLE(TRYX_DECLARE_TABLE_CLASS, TRYX_DECLARE_TABLE_FUNCTION)
TRYX_PY_LOGGING_TABLE(TRYX_DECLARE_TABLE_FUNCTION)

namespace {

struct Entry {
  const char* name;
  PyTypeObject* (*type)();
  PyMethodDef* (*function)();
};

#define TRYX_CLASS_ENTRY(Name) Entry{#Name, &type_object<Name>, nullptr},
#define TRYX_FUNCTION_ENTRY(name) Entry{#name, nullptr, &name##_function},
const std::vector<Entry> tryx_native_entries = {TRYX_NATIVE_TABLE(TRYX_CLASS_ENTRY, TRYX_FUNCTION_ENTRY)};
const std::vector<Entry> py_logging_entries = {TRYX_PY_LOGGING_TABLE(TRYX_FUNCTION_ENTRY)};

int add_class(PyObject* module, const Entry& entry) {
  PyTypeObject* type = entry.type();
  if (type == nullptr) return -1;
  PyObject* name = PyUnicode_FromString(class_name(type));
  if (name == nullptr) return -1;
  const int status = add_to_module(module, name, reinterpret_cast<PyObject*>(type));
  Py_DECREF(name);
  return status;
}

int add_function(PyObject* module, const Entry& entry) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(entry.function(), module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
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

int run_table(PyObject* module, const std::vector<Entry>& entries) {
  if (!PyModule_Check(module)) {
    raise_type_check(module, "module");
    return -1;
  }
  for (const Entry& entry : entries) {
    const int status = entry.type != nullptr ? add_class(module, entry) : add_function(module, entry);
    if (status < 0) return -1;
  }
  return 0;
}

}  // namespace

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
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
  const int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) {
    PyObject* error = take_exception();
    PyObject* text = error != nullptr ? PyObject_Str(error) : nullptr;
    const char* detail = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    std::string message = std::string("could not append __name__ to __all__: ") + (detail ? detail : "");
    Py_XDECREF(text);
    Py_XDECREF(error);
    PyErr_Clear();
    throw Fault(message);
  }
  return PyObject_SetAttr(module, name, value);
}

int tryx_native_exec(PyObject* module) {
  return run_guarded<int>(-1, [&] {
    // The type objects are shared by the whole process, so they must not meet a second interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "tryx_native cannot be imported in a subinterpreter: its classes belong to the main interpreter");
      return -1;
    }
    return run_table(module, tryx_native_entries);
  });
}

int py_logging_exec(PyObject* module) {
  return run_guarded<int>(-1, [&] { return run_table(module, py_logging_entries); });
}

}  // namespace tryx::python
