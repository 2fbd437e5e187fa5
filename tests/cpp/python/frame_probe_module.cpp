// The _frame_probe test module: one class per frame feature (argument kinds, receivers, borrows,
// garbage collection, destruction without the interpreter lock, errors) for the Python tests.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "llm/error.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/frame/registration.hpp"
#include "react/agent_error.hpp"
#include "react/errors.hpp"
#include "react/tool_registry.hpp"

namespace tryx::python {

// The module gives Python tests small native classes and functions that each push one kind of
// value, borrow, failure or destruction through the binding frame. Plain functions do the work;
// the spec functions map them to Python names and arguments, and the class macros turn those specs
// into types. When the module is imported, its exec slot adds the types first and then the free
// functions. Most echo functions return their argument as it came, so a difference seen in Python
// arises in conversion. Only the two drop counters are state shared between objects.
struct Probe {
  std::string text;
  std::optional<std::string> maybe;
  std::uint64_t big = 0;
  float single = 0;
  bool flag = false;
  std::vector<std::string> texts;
  std::map<std::string, std::string> data;
  static constexpr bool works_in_forked_copy = true;
};

// Holds one Python object, so it takes part in garbage collection.
struct Holder {
  PyRef held;
  // A nonzero result from the visitor must reach the collector unchanged, since it ends the
  // traversal. Every Python reference added to this struct has to be visited here and dropped in
  // clear().
  int traverse(visitproc visit, void* arg) const { return held.visit(visit, arg); }
  // Dropping the reference is what breaks a cycle, for example a holder whose held object refers
  // back to the holder.
  void clear() { held.reset(); }
  static constexpr bool works_in_forked_copy = true;
};

// Atomic because destructors may run on different threads, and those without the interpreter lock
// have nothing else to order their updates.
std::atomic<int> blocking_drops_with_lock{0};
std::atomic<int> blocking_drops_without_lock{0};

// Destroyed without the interpreter lock; records which way it went.
struct Blocking {
  static constexpr bool release_without_gil = true;
  // Stands for a value bound to its process's threads: refused in a forked copy.
  static std::optional<ErrorValue> refusal_in_forked_copy() { return runtime_error("Blocking: made in the parent"); }
  // True only for the instance that currently stands for the value. Moves clear it in the source,
  // so one logical value is counted once however often it is moved into place.
  bool armed = true;
  Blocking() = default;
  // Takes the flag and disarms the source in one step. If the source stayed armed, its destructor
  // would add a second drop, possibly with the other lock state.
  Blocking(Blocking&& other) noexcept : armed(std::exchange(other.armed, false)) {}
  // Assignment would have to end the target's old value without a destructor call, so the count
  // would miss it.
  Blocking& operator=(Blocking&&) = delete;
  ~Blocking() {
    if (!armed) return;
    (PyGILState_Check() ? blocking_drops_with_lock : blocking_drops_without_lock).fetch_add(1);
  }
};

// A core-style error value with a display text.
struct ProbeError {
  // Differs from ErrorValue in that it names no Python exception; it offers only a text through
  // display(). fail_core returns it as it is.
  std::string detail;
  std::string display() const { return "Probe error: " + detail; }
};

namespace {

Probe probe_new(PyTypeObject*, std::optional<std::string> text) {
  Probe probe;
  // Only a missing text becomes "default". An empty string is a given value and stays empty.
  probe.text = text.value_or("default");
  return probe;
}

std::string echo_text(const Probe&, std::string value) { return value; }
std::optional<std::string> echo_optional_text(const Probe&, std::optional<std::string> value) { return value; }
std::uint32_t echo_u32(const Probe&, std::uint32_t value) { return value; }
std::optional<std::uint32_t> echo_optional_u32(const Probe&, std::optional<std::uint32_t> value) { return value; }
std::uint64_t echo_u64(const Probe&, std::uint64_t value) { return value; }
float echo_f32(const Probe&, float value) { return value; }
bool echo_bool(const Probe&, bool value) { return value; }
std::vector<std::string> echo_texts(const Probe&, std::vector<std::string> value) { return value; }
std::map<std::string, std::string> echo_map(const Probe&, std::map<std::string, std::string> value) { return value; }
JsonValue echo_json(const Probe&, JsonValue value) { return value; }
PyRef echo_any(const Probe&, PyRef value) { return value; }
// Takes the receiver as a raw object so that identity can be compared. Two probes with equal
// members are still different here.
bool same(PyObject* self, Ref<Probe> other) { return self == other.object(); }
bool given(const Probe&, std::optional<Ref<Probe>> other) { return other.has_value(); }
std::string text_of(const Probe& self) { return self.text; }

// Builds the object in the class it was called on, passed as `cls`, instead of naming a fixed
// type.
PyObject* make(PyTypeObject* cls, std::string text) {
  Probe probe;
  probe.text = std::move(text);
  return new_object<Probe>(cls, std::move(probe));
}
std::string join(std::string a, std::string b, std::optional<std::string> c) { return a + b + c.value_or(""); }

// Calls back into Python while self is borrowed shared, then exclusively.
PyObject* call_shared(const Probe&, PyRef callback) { return PyObject_CallNoArgs(callback.get()); }
// The mutable reference makes the borrow exclusive for the whole callback, so a callback that
// touches the same probe meets a borrow in force. The call's result is returned as a new
// reference, or as null with the Python exception set.
PyObject* call_exclusive(Probe&, PyRef callback) { return PyObject_CallNoArgs(callback.get()); }

// Covers three routes for a failure: a returned error value, a thrown standard exception and a
// thrown int, which has no what() text to read. Any other kind succeeds with "fine".
Result<std::string, ErrorValue> fail_with(const Probe&, std::string kind) {
  if (kind == "value") return fail(value_error("bad value"));
  if (kind == "runtime") return fail(runtime_error("bad state"));
  if (kind == "stop") return fail(stop_async_iteration("Stream complete"));
  if (kind == "fault") throw std::runtime_error("broken invariant");
  if (kind == "silent fault") throw 7;
  return std::string("fine");
}
Result<void, ProbeError> fail_core(const Probe&, std::string detail) {
  // An empty detail is the success path, which shows how a void result arrives in Python.
  if (detail.empty()) return {};
  return fail(ProbeError{std::move(detail)});
}

std::string upper_setter_get(const Probe& self) { return self.text; }
Result<void, ErrorValue> upper_setter_set(Probe& self, std::string value) {
  // The check comes before the assignment, so a refused value leaves the old text in place.
  if (value.empty()) return fail(value_error("empty text"));
  self.text = value;
  return {};
}

Holder holder_new(PyTypeObject*, PyRef held) { return Holder{std::move(held)}; }
PyRef holder_held(const Holder& self) { return self.held; }
Blocking blocking_new(PyTypeObject*) { return Blocking{}; }

PyObject* blocking_drops() {
  // The tuple puts drops with the lock first and drops without it second. Both are totals since
  // the module was loaded, so a test has to compare values from before and after.
  return Py_BuildValue("(ii)", blocking_drops_with_lock.load(), blocking_drops_without_lock.load());
}
// Hands a reference to a thread that drops it without the interpreter lock; the release is applied
// by the next call into the module.
void drop_on_thread(PyRef object) {
  // The reference moves into the lambda, leaving none behind in this function. The lambda is
  // mutable because reset() changes its captured copy.
  std::thread dropper([held = std::move(object)]() mutable { held.reset(); });
  // The lock is given up while waiting, so the join can't hold up other Python threads. Joining
  // before the return means the drop has already happened when the caller goes on.
  Py_BEGIN_ALLOW_THREADS dropper.join();
  Py_END_ALLOW_THREADS
}

// One error value of the core, by name, converted the one way every binding converts them.
Result<void, ErrorValue> raise_core_error(std::string kind, std::string detail) {
  using react::AgentError;
  using react::ToolError;
  using react::ToolExecError;
  // The chain compares `kind` name by name and the first match returns. Kinds whose factory takes
  // no argument, such as the timeouts, ignore `detail`.
  if (kind == "tool_not_found") return fail(core_error(ToolError::not_found(detail)));
  if (kind == "tool_failed") return fail(core_error(ToolError::failed(detail)));
  if (kind == "tool_invalid_input") return fail(core_error(ToolError::invalid_input(detail)));
  if (kind == "exec_not_found") return fail(core_error(ToolExecError::not_found(detail)));
  if (kind == "exec_schema_mismatch") return fail(core_error(ToolExecError::schema_mismatch(detail)));
  if (kind == "exec_failed") return fail(core_error(ToolExecError::execution_failed(detail)));
  if (kind == "exec_timeout") return fail(core_error(ToolExecError::timeout()));
  if (kind == "agent_http") return fail(core_error(AgentError::llm(llm::LlmError::http(detail))));
  if (kind == "agent_parse") return fail(core_error(AgentError::llm(llm::LlmError::parse(detail))));
  if (kind == "agent_llm_timeout") return fail(core_error(AgentError::llm(llm::LlmError::timeout())));
  if (kind == "agent_api_key") return fail(core_error(AgentError::llm(llm::LlmError::api_key_missing())));
  if (kind == "agent_rate_limited") return fail(core_error(AgentError::llm(llm::LlmError::rate_limited())));
  // Wraps one error type in another, so the conversion has to deal with a tool error found inside
  // an agent error.
  if (kind == "agent_tool") return fail(core_error(AgentError::tool(ToolExecError::timeout())));
  if (kind == "agent_configuration") return fail(core_error(AgentError::configuration(detail)));
  if (kind == "agent_session") return fail(core_error(AgentError::session(detail)));
  if (kind == "agent_bus") return fail(core_error(AgentError::bus(detail)));
  if (kind == "agent_serialization") return fail(core_error(AgentError::serialization(detail)));
  if (kind == "json_positioned") return fail(core_error(JsonError{detail, 1, 5}));
  if (kind == "json_unpositioned") return fail(core_error(JsonError{detail, 0, 0}));
  // An unknown kind is not an error: the call returns normally, so a misspelled name in a test
  // shows up as nothing being raised.
  return {};
}

// The module add operation of the module bodies, on any module.
PyObject* add_name(PyRef module, std::string name, PyRef value) {
  // The size is passed explicitly, so a name containing a null character is not cut short. steal()
  // takes over the new reference, which is then released on each return path.
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  // Both failures leave a Python exception set, which is what a null return must go with.
  if (!text || add_to_module(module.get(), text.get(), value.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* json_round_trip(JsonValue value) { return json_value_to_py(value); }
std::string json_text(JsonValue value) { return to_json_text(value); }
PyObject* parse_text(std::string text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return raise_json_error(parsed.error());
  return json_value_to_py(*parsed);
}
// A value nested `depth` arrays deep, built natively (not from text).
PyObject* deep_json(std::uint32_t depth) {
  // The innermost array is empty and each turn wraps it once more, so depth 2 gives [[[]]]. No
  // text parser is involved, so its nesting limit does not apply and only the conversion to Python
  // is exercised.
  JsonValue value = JsonValue::array();
  for (std::uint32_t i = 0; i < depth; ++i) value = JsonValue::array({std::move(value)});
  return json_value_to_py(value);
}

ClassSpec probe_spec() {
  ClassSpec spec = class_spec<Probe>("Probe");
  spec.doc = "A probe of the binding frame.";
  spec.constructor = constructor<Probe, &probe_new>({optional("text")});
  // Argument names are matched to the C++ parameters by position, leaving out the receiver or
  // class, so both lists must change together. Only names in optional() may be omitted:
  // echo_optional_u32 takes an optional type, but its argument is still listed as required.
  spec.methods = {
      method<&echo_text>("echo_text", {"value"}),
      method<&echo_optional_text>("echo_optional_text", {optional("value")}),
      method<&echo_u32>("echo_u32", {"value"}),
      method<&echo_optional_u32>("echo_optional_u32", {"value"}),
      method<&echo_u64>("echo_u64", {"value"}),
      method<&echo_f32>("echo_f32", {"value"}),
      method<&echo_bool>("echo_bool", {"value"}),
      method<&echo_texts>("echo_texts", {"value"}),
      method<&echo_map>("echo_map", {"value"}),
      method<&echo_json>("echo_json", {"value"}),
      method<&echo_any>("echo_any", {"value"}),
      method<&same>("same", {"other"}),
      method<&given>("given", {optional("other")}),
      method<&text_of>("text_of"),
      class_method<&make>("make", {"text"}),
      static_method<&join>("join", {"a", "b", optional("c")}),
      method<&call_shared>("call_shared", {"callback"}),
      method<&call_exclusive>("call_exclusive", {"callback"}),
      method<&fail_with>("fail_with", {"kind"}),
      method<&fail_core>("fail_core", {"detail"}),
  };
  // "text", "frozen_text" and "checked_text" all reach the same member. A write through either
  // writable one is visible through the others, and only "checked_text" refuses an empty string.
  spec.properties = {
      field<&Probe::text>("text"),           field<&Probe::maybe>("maybe"),
      field<&Probe::big>("big"),             field<&Probe::single>("single"),
      field<&Probe::flag>("flag"),           field<&Probe::texts>("texts"),
      field<&Probe::data>("data"),           read_only<&Probe::text>("frozen_text"),
      property<&upper_setter_get, &upper_setter_set>("checked_text"),
  };
  return spec;
}

ClassSpec holder_spec() {
  ClassSpec spec = class_spec<Holder>("Holder");
  spec.constructor = constructor<Holder, &holder_new>({"held"});
  // Set for this class alone, so the frame's handling of Python subclasses is tested together with
  // garbage collection.
  spec.subclassable = true;
  spec.methods = {method<&holder_held>("held")};
  return spec;
}

ClassSpec blocking_spec() {
  ClassSpec spec = class_spec<Blocking>("Blocking");
  spec.constructor = constructor<Blocking, &blocking_new>({});
  return spec;
}

}  // namespace

// These stand after the specs they name and outside the unnamed namespace. The exec function below
// obtains the finished types through type_object.
TRYX_DEFINE_CLASS(Probe, probe_spec);
TRYX_DEFINE_CLASS(Holder, holder_spec);
TRYX_DEFINE_CLASS(Blocking, blocking_spec);

namespace {

int add_type(PyObject* module, PyTypeObject* type) {
  if (type == nullptr) return -1;
  PyObject* name = PyUnicode_FromString(class_name(type));
  if (name == nullptr) return -1;
  int status = add_to_module(module, name, reinterpret_cast<PyObject*>(type));
  // The reference to the name belongs to this function and is dropped whether or not the add
  // succeeded.
  Py_DECREF(name);
  return status;
}

int add_function(PyObject* module, PyMethodDef* def) {
  // The function object keeps the pointer to `def` and does not copy it, so the definition must
  // live as long as the function does.
  PyObject* function = PyCFunction_NewEx(def, module, nullptr);
  if (function == nullptr) return -1;
  PyObject* name = PyUnicode_FromString(def->ml_name);
  int status = name != nullptr ? add_to_module(module, name, function) : -1;
  // The name may be null if its creation failed, hence the X form, while the function is known to
  // exist by this point. Both are released after the status has been taken.
  Py_XDECREF(name);
  Py_DECREF(function);
  return status;
}

int probe_exec(PyObject* module) {
  return run_guarded<int>(-1, [&] {
    // The chain stops at the first failure, so no further Python call is made while an exception
    // is pending. The -1 tells the import that it failed.
    if (add_type(module, type_object<Probe>()) < 0 || add_type(module, type_object<Holder>()) < 0 ||
        add_type(module, type_object<Blocking>()) < 0) {
      return -1;
    }
    if (add_function(module, function<&blocking_drops>("blocking_drops")) < 0 ||
        add_function(module, function<&drop_on_thread>("drop_on_thread", {"object"})) < 0 ||
        add_function(module, function<&add_name>("add_name", {"module", "name", "value"})) < 0 ||
        add_function(module, function<&raise_core_error>("raise_core_error", {"kind", "detail"})) < 0 ||
        add_function(module, function<&json_round_trip>("json_round_trip", {"value"})) < 0 ||
        add_function(module, function<&json_text>("json_text", {"value"})) < 0 ||
        add_function(module, function<&parse_text>("parse_text", {"text"})) < 0 ||
        add_function(module, function<&deep_json>("deep_json", {"depth"})) < 0) {
      return -1;
    }
    return 0;
  });
}

// The entry for running without the global lock exists only from Python 3.13, so older headers
// must not see it. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 says that the module keeps no state of its own per instance; the drop counters are
// plain globals of the process.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_frame_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tryx::python

// The function's name must be PyInit_ followed by the module name, or the import can't find it. It
// returns only the definition; the interpreter creates the module and then runs the exec slot.
PyMODINIT_FUNC PyInit__frame_probe() { return PyModuleDef_Init(&tryx::python::module_def); }
