// PythonTool: a Python callable offered to the model as a tool; its adapter calls it on the user-code pool.
#include "python/agent/python_tool.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/written_json_py.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/frame.hpp"

namespace tryx::python {
namespace {

constexpr const char* kTarget = "agent::agent::tools";

constexpr const char* kSchemaForm =
    "; give the JSON text of the tool's argument schema, such as json.dumps({\"type\": \"object\", "
    "\"properties\": {\"city\": {\"type\": \"string\"}}})";

// The schema is offered to the model as the tool's parameters, which must be a JSON object: a text that is
// not one is refused here rather than refused by the model's service later. The empty (or blank) text is a
// tool without a schema (null), offered without parameters.
Result<JsonValue, ErrorValue> read_schema(const std::string& text) {
  if (text.find_first_not_of(" \t\n\r") == std::string::npos) return JsonValue();
  auto parsed = parse_json(text);
  if (!parsed) return fail(value_error("argument 'schema' is not JSON (" + parsed.error().display() + ")" + kSchemaForm));
  if (!parsed->is_object())
    return fail(value_error(std::string("argument 'schema' is a JSON ") + parsed->type_name() + ", not an object" +
                            kSchemaForm));
  return std::move(parsed).value();
}

// The callback is called with the arguments when the model calls the tool; one that cannot be called would
// fail only then, where only the model sees it.
Result<PythonTool, ErrorValue> python_tool_new(PyTypeObject*, std::string name, std::string description,
                                               std::string /*parameters*/, std::string schema, PyRef callback) {
  auto read = read_schema(schema);
  if (!read) return fail(std::move(read).error());
  if (!PyCallable_Check(callback.get()))
    return fail(type_error(std::string("argument 'callback': '") + Py_TYPE(callback.get())->tp_name +
                           "' object is not callable"));
  return PythonTool{std::move(name), std::move(description), std::move(read).value(), std::move(callback)};
}

std::string python_tool_name(const PythonTool& self) { return self.name; }
std::string python_tool_description(const PythonTool& self) { return self.description; }
std::string python_tool_schema_json(const PythonTool& self) { return to_json_text(self.schema); }

// The text that the callback gives back, kept as it stands for the model, with the JSON value read from it; a
// failure is the tool's failure text.
Result<react::ToolOutput, std::string> read_tool_result(PyObject* result) {
  if (!PyUnicode_Check(result)) return fail("TypeError: " + type_check_message(result, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(result, &size);
  if (text == nullptr) return fail(take_python_error().text);
  std::string written(text, static_cast<std::size_t>(size));
  auto parsed = parse_json(written);
  if (!parsed) {
    return fail("a tool's result must be JSON text, such as json.dumps returns; this one is not: " +
                parsed.error().display());
  }
  return react::ToolOutput(std::move(parsed).value(), std::move(written));
}

class PythonToolAdapter final : public react::AsyncTool, public HoldsPython {
 public:
  PythonToolAdapter(std::string name, std::string description, JsonValue parameters, PyRef tool, PyRef callback)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        tool_(std::move(tool)),
        callback_(std::move(callback)) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  std::string category() const override { return "async"; }
  JsonValue parameters() const override { return parameters_; }

  int traverse(visitproc visit, void* arg) const override {
    if (int result = tool_.visit(visit, arg)) return result;
    return callback_.visit(visit, arg);
  }
  void clear(std::vector<PyRef>& dropped) override {
    dropped.push_back(std::move(tool_));
    dropped.push_back(std::move(callback_));
  }

  asio::awaitable<react::ToolResult> execute(const JsonValue& args) const override {
    // Named first: the co_await rule in common/runtime.hpp.
    const react::ToolArguments written(args);
    auto running = execute_written(written);
    co_return co_await std::move(running);
  }

  // The callback gets the arguments as Python values, what json.loads gives of their compact text with the
  // numbers as written (integers of any size), and returns JSON text, which the model is shown as it stands; a
  // coroutine it returns is run to its end in a fresh event loop on the user-code pool. Every failure is
  // ToolError::Failed. The first exception a tool raises, and its first result that is not JSON text, are also
  // logged at warn: the model alone sees the failure, and the mistake is the program's.
  asio::awaitable<react::ToolResult> execute_written(const react::ToolArguments& args) const override {
    if (!callback_) co_return fail(react::ToolError::failed("the tool's callback was released"));
    UniqueFunction<PyObject*()> make_argument = [args = args]() { return written_json_to_py(args); };
    auto called = co_await call_python_callback(callback_, std::move(make_argument), &read_tool_result);
    if (!called) {
      if (called.error().exception) warn_once(raised_, "raised an exception", called.error().text);
      co_return fail(react::ToolError::failed(std::move(called.error().text)));
    }
    Result<react::ToolOutput, std::string> read = std::move(called).value();
    if (!read) {
      warn_once(gave_no_json_, "gave a result that is not JSON text", read.error());
      co_return fail(react::ToolError::failed(std::move(read.error())));
    }
    co_return std::move(read).value();
  }

 private:
  // Logs the failure unless this kind of failure of the tool was logged before.
  void warn_once(std::atomic<bool>& logged, std::string_view what, std::string_view cause) const {
    if (logged.exchange(true)) return;
    TRYX_WARN(kTarget, "Python tool '{}' {}, so the model was told the call failed (said once per tool): {}", name_,
              what, cause);
  }

  std::string name_;
  std::string description_;
  JsonValue parameters_;
  PyRef tool_;  // keeps the PythonTool object alive with its callback
  PyRef callback_;
  // Whether a failure of each kind was logged; calls may run at once.
  mutable std::atomic<bool> raised_{false};
  mutable std::atomic<bool> gave_no_json_{false};
};

ClassSpec python_tool_spec() {
  ClassSpec spec = class_spec<PythonTool>("PythonTool");
  spec.doc = "A Python tool that wraps a Python callback function (supports both sync and async callbacks)";
  spec.constructor =
      constructor<PythonTool, &python_tool_new>({"name", "description", "parameters", "schema", "callback"});
  spec.methods = {
      method<&python_tool_name>("name"),
      method<&python_tool_description>("description"),
      method<&python_tool_schema_json>("schema_json"),
  };
  return spec;
}

}  // namespace

std::shared_ptr<react::AsyncTool> make_python_tool_adapter(const PythonTool& tool, PyObject* tool_object) {
  return std::make_shared<PythonToolAdapter>(tool.name, tool.description, tool.schema, PyRef::borrow(tool_object),
                                             tool.callback);
}

TRYX_DEFINE_CLASS(PythonTool, python_tool_spec);

}  // namespace tryx::python
