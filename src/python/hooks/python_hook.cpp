// PythonHook: a Python callable called at the core's hook points, its answer read as a decision.
#include "python/hooks/python_hook.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "logging/log.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter.hpp"
#include "python/hooks/hook_values.hpp"

namespace tryx::python {
namespace {

using Decision = react::HookDecision;

constexpr const char* kTarget = "agent::agent::hooks";

// "Error(a)" gives "a": every leading "Error(" goes, then every trailing ")".
std::string error_message_of(std::string_view text) {
  constexpr std::string_view prefix = "Error(";
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  return std::string(text);
}

Decision decision_of_text(std::string_view text) {
  if (text == "Abort") return Decision::abort();
  if (text.substr(0, 6) == "Error(") return Decision::error(error_message_of(text));
  return Decision::proceed();
}

// The decision a callback's result stands for. Needs the interpreter lock; leaves no exception set.
Decision read_decision(PyObject* result) {
  if (is_instance<HookDecision>(result)) {
    Ref<HookDecision> decision;
    if (!Ref<HookDecision>::take(result, decision)) {
      PyErr_Clear();
      return Decision::proceed();
    }
    if (decision->value == "Abort") return Decision::abort();
    if (decision->value == "Error") return Decision::error(decision->msg.value_or(""));
    return Decision::proceed();
  }
  if (PyUnicode_Check(result)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(result, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return Decision::proceed();
    }
    return decision_of_text(std::string_view(text, static_cast<std::size_t>(size)));
  }
  return Decision::proceed();
}

Decision raised(std::string_view event, std::string text) {
  TRYX_WARN(kTarget, "Python hook for '{}' raised: {}", event, text);
  return Decision::error(std::move(text));
}

// What the call of the callback gave: a decision already, or an awaitable still to run.
struct Called {
  std::optional<Decision> decision;
  PyRef awaitable;
};

class PythonHook final : public react::Hook, public HoldsPython {
 public:
  explicit PythonHook(PyRef callback) : callback_(std::move(callback)) {}

  asio::awaitable<Decision> call(react::HookEvent event, const react::HookContext& context) override {
    if (!callback_) co_return Decision::proceed();
    const std::string_view name = hook_event_name(event);
    HookContext copy{context.agent_id, std::map<std::string, std::string>(context.data.begin(), context.data.end())};
    // The callback is user code: it runs on the user-code pool, as every other Python callback does.
    auto call_step = [this, name, &copy]() -> std::optional<Called> {
      Attach python;
      if (!python) return std::nullopt;
      return call_callback(name, std::move(copy));
    };
    std::optional<Called> called = co_await run_user_code(std::move(call_step));
    // The interpreter is shutting down: nobody is left to ask.
    if (!called) co_return Decision::proceed();
    if (called->decision) co_return std::move(*called->decision);

    auto awaited = co_await run_coroutine_on_user_code(std::move(called->awaitable));
    if (!awaited) co_return raised(name, std::move(awaited.error().text));
    PyRef result = std::move(awaited).value();
    auto read_step = [&result]() {
      Decision decision = read_decision(result.get());
      result.reset();
      return decision;
    };
    std::optional<Decision> decision = co_await run_with_python(std::move(read_step));
    co_return decision.value_or(Decision::proceed());
  }

  int traverse(visitproc visit, void* arg) const override { return callback_.visit(visit, arg); }
  void clear(std::vector<PyRef>& dropped) override { dropped.push_back(std::move(callback_)); }

 private:
  // On a user-code thread with the interpreter lock held.
  Called call_callback(std::string_view name, HookContext context) {
    PyRef event_object = PyRef::steal(new_object<HookEvent>(HookEvent{std::string(name)}));
    PyRef context_object = event_object ? PyRef::steal(new_object<HookContext>(std::move(context))) : PyRef();
    if (!event_object || !context_object) return Called{raised(name, take_python_error().text), PyRef()};
    PyObject* arguments[] = {event_object.get(), context_object.get()};
    PyRef result;
    {
      LongPythonCall user_code;
      result = PyRef::steal(PyObject_Vectorcall(callback_.get(), arguments, 2, nullptr));
    }
    event_object.reset();
    context_object.reset();
    if (!result) return Called{raised(name, take_python_error().text), PyRef()};
    if (is_awaitable(result.get())) return Called{std::nullopt, std::move(result)};
    return Called{read_decision(result.get()), PyRef()};
  }

  PyRef callback_;
};

}  // namespace

std::shared_ptr<react::Hook> make_python_hook(PyRef callback) {
  return std::make_shared<PythonHook>(std::move(callback));
}

}  // namespace tryx::python
