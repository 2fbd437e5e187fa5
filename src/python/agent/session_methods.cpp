// Agent methods of the session: the conversation snapshot, the session context, session files, compaction of
// the message log and skills loaded from a directory.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/compaction.hpp"
#include "agent/session_file.hpp"
#include "agent/skills_loader.hpp"
#include "common/runtime.hpp"
#include "python/agent/agent.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/json_convert.hpp"
#include "python/frame/locked_step.hpp"

namespace tryx::python {
namespace {

using SessionResult = Result<void, react::AgentError>;

// The conversation as one dictionary, with the context's own time stamps (those a restored file brought back). Made
// as JSON text and read as json.loads reads it, so that a tool call's arguments keep the numbers the model wrote.
PyObject* agent_session_state(const Agent& self) {
  agent::Agent& value = *self.handle->value;
  std::string text = "{\"agent_id\":" + to_json_text(JsonValue(locked_step([&value] { return value.config.name; },
                                                                        self.handle->mutex)));
  locked_step(
      [&value, &text] {
        const llm::Context& context = value.context;
        text += ",\"context\":" + to_json_text(context.session_context);
        text += ",\"message_log\":" + agent::tagged_messages_text(context.messages);
        text += ",\"metadata\":" + to_json_text(JsonValue{{"created_at", context.created_at},
                                                           {"message_count", context.messages.size()},
                                                           {"updated_at", context.updated_at}});
      },
      value.context_mutex);
  text += "}";
  return json_loads(text);
}

JsonValue agent_session_context(const Agent& self) {
  agent::Agent& value = *self.handle->value;
  return locked_step([&value] { return value.context.session_context; }, value.context_mutex);
}

// Replacing the session context leaves the message list's time stamp and count alone.
void replace_session_context(const Agent& self, JsonValue replacement) {
  agent::Agent& value = *self.handle->value;
  locked_step([&] { std::swap(value.context.session_context, replacement); }, value.context_mutex);
  // The replaced value is freed here, after the lock is let go.
}

void agent_set_session_context(const Agent& self, JsonValue context) { replace_session_context(self, std::move(context)); }

void agent_clear_session_context(const Agent& self) { replace_session_context(self, JsonValue()); }

// The conversation is copied (a save) or put in place (a restore) under its own lock, taken with the interpreter
// lock when it is free, so a thread that forks (it holds the interpreter lock) never finds it held by this call.
// The file is written or read, and a large conversation freed, without either lock: a slow disk stalls only this
// thread, and other threads keep using the agent meanwhile.
const agent::SessionSteps& python_session_steps() {
  static const agent::SessionSteps steps{
      [](agent::Agent& value, const std::function<void()>& step) { locked_step(step, value.context_mutex); },
      [](const std::function<void()>& work) { without_interpreter_lock(work); }};
  return steps;
}

SessionResult save(const Agent& self, const std::string& path) {
  return agent::save_session_file(*self.handle->value, path, python_session_steps());
}

SessionResult restore(const Agent& self, const std::string& path) {
  return agent::load_session_file(*self.handle->value, path, python_session_steps());
}

// Two names for each operation: both save methods write the same file, both restore methods read it.
SessionResult agent_save_session(const Agent& self, std::string path) { return save(self, path); }
SessionResult agent_save_message_log(const Agent& self, std::string path) { return save(self, path); }
SessionResult agent_restore_session(const Agent& self, std::string path) { return restore(self, path); }
SessionResult agent_restore_message_log(const Agent& self, std::string path) { return restore(self, path); }

void agent_compact_message_log(const Agent& self) {
  agent::Agent& value = *self.handle->value;
  locked_step([&value] { agent::compact_context(value.context); }, value.context_mutex);
}

// The skills are read from the directory on a thread of the blocking pool, never on a runtime worker, and without
// the agent lock, which is taken only to add them.
PyObject* agent_register_skills_from_dir(const Agent& self, std::string dir_path) {
  return spawn_awaitable(
      [handle = self.handle, dir_path = std::move(dir_path)]() -> asio::awaitable<Result<void, ErrorValue>> {
        auto reading = run_blocking([&dir_path] { return agent::read_skills_from_dir(dir_path); });
        auto read = co_await std::move(reading);
        if (!read) co_return fail(runtime_error(std::move(read).error()));
        std::lock_guard lock(handle->mutex);
        agent::add_skills(*handle->value, std::move(read).value());
        co_return Result<void, ErrorValue>{};
      });
}

}  // namespace

std::vector<MethodEntry> agent_session_methods() {
  return {
      method<&agent_session_state>("session_state"),
      method<&agent_session_context>("session_context"),
      method<&agent_set_session_context>("set_session_context", {"context"}),
      method<&agent_clear_session_context>("clear_session_context"),
      method<&agent_save_session>("save_session", {"path"}),
      method<&agent_save_message_log>("save_message_log", {"path"}),
      method<&agent_restore_session>("restore_session", {"path"}),
      method<&agent_restore_message_log>("restore_message_log", {"path"}),
      method<&agent_compact_message_log>("compact_message_log"),
      method<&agent_register_skills_from_dir>("register_skills_from_dir", {"dir_path"}),
  };
}

}  // namespace tryx::python
