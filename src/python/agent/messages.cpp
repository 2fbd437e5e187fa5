// Agent.add_message and Agent.get_messages: the agent's own conversation in the dictionary form.
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/agent/agent.hpp"
#include "python/agent/llm_message.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/locked_step.hpp"

namespace tryx::python {
namespace {

constexpr const char* kToolCallForm =
    "{'role': 'assistant_tool_call', 'tool_call_id': <call id>, 'name': <tool name>, 'args': <arguments>}";
constexpr const char* kToolResultForm = "{'role': 'tool_result', 'tool_call_id': <call id>, 'content': <result text>}";

// "'a'", "'a' and 'b'": the fields a message lacks.
std::string missing_fields(std::initializer_list<std::pair<const char*, bool>> fields) {
  std::string named;
  for (const auto& [field, missing] : fields) {
    if (!missing) continue;
    if (!named.empty()) named += " and ";
    named += std::string("'") + field + "'";
  }
  return named;
}

// A message joins the conversation only when a request can carry it: a tool call needs its id and name and a
// tool result the id of its call (an empty text counts as missing), and OpenAI's "tool_calls" on an assistant
// message, which the dictionary form has no place for, is refused rather than dropped. False with ValueError.
bool check_complete(PyObject* dict, const llm::LlmMessage& message) {
  std::string error;
  if (const auto* call = std::get_if<llm::AssistantToolCallMessage>(&message)) {
    std::string missing = missing_fields({{"tool_call_id", call->tool_call_id.empty()}, {"name", call->name.empty()}});
    if (!missing.empty())
      error = "An assistant_tool_call message needs " + missing + " (non-empty str); its form is " + kToolCallForm;
  } else if (const auto* result = std::get_if<llm::ToolResultMessage>(&message)) {
    if (result->tool_call_id.empty())
      error = std::string("A tool_result message needs 'tool_call_id' (non-empty str), the id of the call it answers; "
                          "its form is ") + kToolResultForm;
  } else if (std::holds_alternative<llm::AssistantMessage>(message)) {
    PyObject* calls = PyDict_GetItemString(dict, "tool_calls");  // borrowed; never raises
    int carries = calls != nullptr ? PyObject_IsTrue(calls) : 0;
    if (carries < 0) return false;
    if (carries > 0)
      error = std::string("An assistant message cannot carry 'tool_calls': add each call as ") + kToolCallForm +
              " and its result as " + kToolResultForm;
  }
  if (error.empty()) return true;
  PyErr_SetString(PyExc_ValueError, error.c_str());
  return false;
}

// Appends the message (refused when incomplete), then runs the OnMessage hooks (their outcome only logged) before
// returning. The hooks run after the locks are released, and this thread waits for them without the interpreter
// lock: a hook may call back into this agent, and a coroutine hook needs the interpreter lock on a user-code pool
// thread.
PyObject* agent_add_message(const Agent& self, PyRef message) {
  llm::LlmMessage read;
  if (!message_from_py(message.get(), "message", read) || !check_complete(message.get(), read)) return nullptr;
  agent::Agent& value = *self.handle->value;
  locked_step([&] { value.context.add_message(std::move(read)); }, value.context_mutex);
  std::shared_ptr<react::HookRegistry> hooks;
  react::HookContext context;
  locked_step(
      [&] {
        hooks = value.hooks;
        context.agent_id = value.config.name;
      },
      self.handle->mutex);
  if (hooks && !hooks->hooks_for(react::HookEvent::OnMessage).empty()) {
    without_interpreter_lock([&] { react::trigger_blocking(*hooks, react::HookEvent::OnMessage, context); });
  }
  Py_RETURN_NONE;
}

PyObject* agent_get_messages(const Agent& self) {
  agent::Agent& value = *self.handle->value;
  std::vector<llm::LlmMessage> messages =
      locked_step([&value] { return value.context.messages; }, value.context_mutex);
  // Built after the lock is released: making Python objects may start a garbage-collector pass.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const llm::LlmMessage& m : messages) {
    PyRef item = PyRef::steal(message_to_py(m));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

std::vector<MethodEntry> agent_message_methods() {
  return {
      method<&agent_add_message>("add_message", {"message"}),
      method<&agent_get_messages>("get_messages"),
  };
}

}  // namespace tryx::python
