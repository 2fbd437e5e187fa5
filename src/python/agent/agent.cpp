// Agent: construction from settings, the settings report, whole and streamed runs, and the tool methods.
#include "python/agent/agent.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agent/stream_run.hpp"
#include "common/runtime.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/frame/locked_step.hpp"
#include "python/agent/agent_config.hpp"
#include "python/agent/python_tool.hpp"
#include "python/agent/stream_iterator.hpp"
#include "python/rpc/rpc.hpp"
#include "react/shell_tool.hpp"

namespace tryx::python {

namespace {

using TextResult = Result<std::string, ErrorValue>;

// The per-call copy, made under the agent lock (and the conversation's, inside) by a thread without the
// interpreter lock.
std::shared_ptr<agent::Agent> fork_locked(AgentHandle& handle) {
  std::lock_guard lock(handle.mutex);
  return agent::fork_agent(*handle.value);
}

// The same on a thread that holds the interpreter lock, taking both locks the way locked_step does.
std::shared_ptr<agent::Agent> fork_from_python(AgentHandle& handle) {
  agent::Agent& value = *handle.value;
  return locked_step([&value] { return agent::fork_agent(value, value.context); }, handle.mutex, value.context_mutex);
}

// Both class methods make an object of the class they are called on, so a Python subclass gets its own.
PyObject* agent_from_config(PyTypeObject* cls, Ref<AgentConfig> config) {
  return new_agent_object(cls, agent::Agent::create(config->settings()));
}

// The bus session plays no part in the agent: only its class is checked.
bool check_bus_argument(PyObject* bus) {
  PyObject* module = PyImport_ImportModule("tryx_native");
  if (module == nullptr) return false;
  PyObject* bus_class = PyObject_GetAttrString(module, "Bus");
  Py_DECREF(module);
  int is_bus = 0;
  if (bus_class != nullptr) {
    is_bus = PyObject_IsInstance(bus, bus_class);
    Py_DECREF(bus_class);
    if (is_bus < 0) return false;
  } else {
    PyErr_Clear();
  }
  if (is_bus == 1) return true;
  raise_type_check(bus, "Bus");
  wrap_argument_error("_bus");
  return false;
}

PyObject* agent_create(PyTypeObject* cls, Ref<AgentConfig> config, PyRef bus) {
  if (!check_bus_argument(bus.get())) return nullptr;
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(cls));
  return spawn_awaitable([settings = config->settings(), type = std::move(type)]() mutable -> asio::awaitable<ObjectBuilder> {
    co_return ObjectBuilder([value = agent::Agent::create(std::move(settings)), type = std::move(type)]() mutable {
      return new_agent_object(reinterpret_cast<PyTypeObject*>(type.get()), std::move(value));
    });
  });
}

// The agent's own settings, with the key shown only as set or not (its last characters behind asterisks) and
// no password of the base URL.
Result<JsonValue, ErrorValue> agent_settings_json(AgentHandle& handle) {
  const agent::AgentConfig config = locked_step([&handle] { return handle.value->config; }, handle.mutex);
  if (!std::isfinite(config.temperature)) return fail(runtime_error("Unable to convert temperature to JSON"));
  JsonValue settings = JsonValue::object();
  settings["api_key"] = agent::masked_api_key(config.api_key);
  settings["base_url"] = agent::masked_base_url(config.base_url);
  settings["max_tokens"] = config.max_tokens ? JsonValue(*config.max_tokens) : JsonValue();
  settings["model"] = config.model;
  settings["name"] = config.name;
  settings["system_prompt"] = config.system_prompt;
  settings["temperature"] = static_cast<double>(config.temperature);
  settings["timeout_secs"] = config.timeout_secs;
  return settings;
}

PyObject* agent_config(const Agent& self) {
  auto settings = agent_settings_json(*self.handle);
  if (!settings) return raise(settings.error());
  return json_value_to_py(*settings);
}

PyObject* agent_react(const Agent& self, std::string task) {
  return spawn_awaitable(
      [copy = fork_from_python(*self.handle), task = std::move(task)]() -> asio::awaitable<TextResult> {
        auto answer = co_await copy->run(task);
        if (!answer) co_return fail(core_error(answer.error()));
        co_return std::move(answer).value();
      });
}

// The same run as react: nothing tells the two apart.
PyObject* agent_run_simple(const Agent& self, std::string task) { return agent_react(self, std::move(task)); }

PyObject* agent_stream(const Agent& self, std::string task) {
  return spawn_awaitable(
      [handle = self.handle, task = std::move(task)]() mutable -> asio::awaitable<ObjectBuilder> {
        std::shared_ptr<agent::Agent> copy = fork_locked(*handle);
        handle.reset();
        auto [sender, receiver] = agent::make_chunk_channel(32);
        TaskHandle run =
            spawn_task("agent stream", agent::stream_to_chunks(std::move(copy), std::move(task), std::move(sender)));
        // A reader that goes away (its task cancelled, its async for left) ends the run and its HTTP transfer
        // now, not when the service sends its next piece.
        receiver->on_drop([run] { run.cancel(); });
        co_return ObjectBuilder([receiver = std::move(receiver)]() mutable {
          return new_object<StreamIterator>(StreamIterator{std::move(receiver)});
        });
      });
}

PyObject* agent_add_tool(const Agent& self, Ref<PythonTool> tool) {
  return spawn_awaitable([handle = self.handle, adapter = make_python_tool_adapter(*tool, tool.object()),
                          name = tool->name]() -> asio::awaitable<TextResult> {
    std::lock_guard lock(handle->mutex);
    auto registered = agent::register_async_tool(*handle->value, adapter);
    if (!registered) co_return fail(core_error(registered.error()));
    co_return name;
  });
}

std::vector<std::string> agent_list_tools(const Agent& self) {
  AgentHandle& handle = *self.handle;
  return locked_step(
      [&handle] {
        std::vector<std::string> names;
        if (const auto& registry = handle.value->tool_registry) {
          for (const auto& [name, tool] : registry->sync_tools()) names.push_back(name);
        }
        return names;
      },
      handle.mutex);
}

PyObject* agent_add_bash_tool(const Agent& self, std::string name, std::optional<std::string> workspace_root) {
  return spawn_awaitable([handle = self.handle, name = std::move(name),
                          workspace_root = std::move(workspace_root)]() -> asio::awaitable<Result<void, ErrorValue>> {
    std::lock_guard lock(handle->mutex);
    // The commands never see the agent's own API key in their environment.
    auto tool = std::make_shared<react::ShellTool>(name, workspace_root,
                                                   std::vector<std::string>{handle->value->config.api_key});
    auto registered = agent::register_tool(*handle->value, std::move(tool));
    if (!registered) co_return fail(core_error(registered.error()));
    co_return Result<void, ErrorValue>{};
  });
}

ClassSpec agent_spec() {
  ClassSpec spec = class_spec<Agent>("Agent");
  spec.subclassable = true;
  spec.methods = {
      class_method<&agent_from_config>("from_config", {"config"}),
      class_method<&agent_create>("create", {"config", "_bus"}),
      method<&agent_config>("config"),
      method<&agent_react>("react", {"task"}),
      method<&agent_run_simple>("run_simple", {"task"}),
      method<&agent_stream>("stream", {"task"}),
      method<&agent_add_tool>("add_tool", {"tool"}),
      method<&agent_list_tools>("list_tools"),
      method<&agent_add_bash_tool>("add_bash_tool", {"name", "workspace_root"}),
  };
  for (auto group : {agent_session_methods, agent_message_methods, agent_hook_methods, agent_plugin_methods,
                     agent_mcp_methods, agent_rpc_methods}) {
    for (auto& entry : group()) spec.methods.push_back(std::move(entry));
  }
  return spec;
}

}  // namespace

std::optional<ErrorValue> Agent::refusal_in_forked_copy() const {
  const std::optional<std::string_view> held =
      handle->mutex.abandoned() ? std::optional<std::string_view>("the agent's lock") : handle->value->held_at_fork();
  if (!held) return std::nullopt;
  return core_error(react::AgentError::session(
      "a thread of the process this one was forked from was using this agent at the fork (it held " +
      std::string(*held) +
      "), so the agent may be half changed and cannot be used here; make a new agent in this process"));
}

PyObject* new_agent_object(PyTypeObject* type, std::shared_ptr<agent::Agent> value) {
  auto handle = std::make_shared<AgentHandle>();
  handle->value = std::move(value);
  return new_object<Agent>(type, Agent{std::move(handle)});
}

PyObject* new_agent_object(std::shared_ptr<agent::Agent> value) {
  return new_agent_object(checked_type_object<Agent>(), std::move(value));
}

TRYX_DEFINE_CLASS(Agent, agent_spec);

}  // namespace tryx::python
