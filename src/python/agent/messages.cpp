// Agent.add_message and Agent.get_messages: the agent's own conversation in the dictionary form.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/agent/agent.hpp"
#include "python/agent/llm_message.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"

namespace tryx::python {
namespace {

// Appends the message, then runs the OnMessage hooks (their outcome only logged) before returning. The hooks
// run after the agent lock is released, and this thread waits for them without the interpreter lock: a hook may
// call back into this agent, and a coroutine hook needs the interpreter lock on a user-code pool thread.
PyObject* agent_add_message(const Agent& self, PyRef message) {
  llm::LlmMessage read;
  if (!message_from_py(message.get(), "message", read)) return nullptr;
  std::shared_ptr<react::HookRegistry> hooks;
  react::HookContext context;
  {
    std::lock_guard lock(self.handle->mutex);
    agent::Agent& value = *self.handle->value;
    {
      auto [context_lock, conversation] = value.lock_context();
      conversation.add_message(std::move(read));
    }
    hooks = value.hooks;
    context.agent_id = value.config.name;
  }
  if (hooks && !hooks->hooks_for(react::HookEvent::OnMessage).empty()) {
    without_interpreter_lock([&] { react::trigger_blocking(*hooks, react::HookEvent::OnMessage, context); });
  }
  Py_RETURN_NONE;
}

PyObject* agent_get_messages(const Agent& self) {
  std::vector<llm::LlmMessage> messages;
  {
    std::lock_guard lock(self.handle->mutex);
    auto [context_lock, conversation] = self.handle->value->lock_context();
    messages = conversation.messages;
  }
  // Built after the locks are released: making Python objects may start a garbage-collector pass.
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
