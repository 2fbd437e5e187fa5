// The module body of tryx_native: its registration table.
#include <vector>

#include "common/process_stamp.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/registration.hpp"
#include "python/registry.hpp"

// The names of tryx_native in their fixed order. Each class group adds its one line when its class is
// complete: CLASS(Name) for the class whose native value is tryx::python::Name (its source says
// TRYX_DEFINE_CLASS(Name, ...)), FUNCTION(name) for a module function whose definition comes from
// `PyMethodDef* name_function()`.
#define TRYX_NATIVE_TABLE(CLASS, FUNCTION) \
  CLASS(ConfigLoader)                      \
  CLASS(BusConfig)                         \
  CLASS(Bus)                               \
  CLASS(Publisher)                         \
  CLASS(Subscriber)                        \
  CLASS(Query)                             \
  CLASS(Queryable)                         \
  CLASS(QueryStreamIterator)               \
  CLASS(StreamSender)                      \
  CLASS(Caller)                            \
  CLASS(Callable)                          \
  CLASS(AgentConfig)                       \
  CLASS(Agent)                             \
  CLASS(AgentRpcClient)                    \
  CLASS(AgentCallableServer)               \
  CLASS(PythonTool)                        \
  CLASS(McpClient)                         \
  CLASS(LlmMessage)                        \
  CLASS(HookEvent)                         \
  CLASS(HookDecision)                      \
  CLASS(HookContext)                       \
  CLASS(HookRegistry)                      \
  CLASS(AgentPlugin)                       \
  CLASS(PluginRegistry)                    \
  CLASS(LlmRequestWrapper)                 \
  CLASS(LlmResponseWrapper)                \
  CLASS(ToolCallWrapper)                   \
  CLASS(ToolResultWrapper)                 \
  CLASS(LlmUsage)                          \
  CLASS(PromptTokensDetails)               \
  CLASS(TokenUsage)                        \
  CLASS(TokenBudgetReport)                 \
  CLASS(BudgetStatus)                      \
  FUNCTION(init_tracing)                   \
  FUNCTION(log_test_message)

namespace tryx::python {

#define TRYX_DECLARE_TABLE_CLASS(Name) \
  struct Name;                         \
  TRYX_DECLARE_CLASS(Name);
#define TRYX_DECLARE_TABLE_FUNCTION(name) PyMethodDef* name##_function();
#define TRYX_CLASS_ENTRY(Name) ModuleEntry{&type_object<Name>, nullptr},
#define TRYX_FUNCTION_ENTRY(name) ModuleEntry{nullptr, &name##_function},
TRYX_NATIVE_TABLE(TRYX_DECLARE_TABLE_CLASS, TRYX_DECLARE_TABLE_FUNCTION)

namespace {

const std::vector<ModuleEntry> tryx_native_entries = {TRYX_NATIVE_TABLE(TRYX_CLASS_ENTRY, TRYX_FUNCTION_ENTRY)};

}  // namespace

int tryx_native_exec(PyObject* module) {
  return run_guarded<int>(-1, [&] {
    // The type objects are shared by the whole process, so they must not meet a second interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "tryx_native cannot be imported in a subinterpreter: its classes belong to the main interpreter");
      return -1;
    }
    // Calls made without an awaitable may start runtime work too: its stop at exit is set up at import.
    stop_runtime_when_interpreter_ends();
    // Forks are watched from import on: a copy forked before any object was made still ends with its program.
    static_cast<void>(fork_generation());
    count_python_threads_as_the_hosts();
    return run_module_table(module, tryx_native_entries);
  });
}

}  // namespace tryx::python
