// AgentPlugin, PluginRegistry (a standalone registry of plugins) and Agent.register_plugin.
#include "python/hooks/agent_plugin.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/agent/agent.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/locked_step.hpp"

namespace tryx::python {

// Its own core registry, which nothing else reads: plugins registered here are never called.
struct PluginRegistry {
  // Held by value and used through a const reference by the methods below, so registering relies
  // on the core registry accepting new plugins on a const object.
  react::PluginRegistry registry;
  static constexpr bool frozen = true;

  // The walk over the registered plugins that nothing else holds (none is while a chain runs it).
  auto owned_parts() const {
    // The returned walk captures this, and the inner visitor captures fn by reference, so neither
    // may outlive the call it is handed to. traverse and clear below use it at once.
    return [this](const std::function<void(HoldsPython&)>& fn) {
      auto visit_one = [&fn](const auto& part) { if_sole_holder(part, fn); };
      // While another holder shares the registry, nothing is visited: the collector is told of no
      // references from here, and clear leaves alone the plugins the other holder still uses.
      if (registry.sharers() == 1) registry.for_each_plugin(visit_one);
    };
  }
  // Built on the same walk as clear, so the references reported to the collector and the ones
  // dropped to break a cycle are picked by one rule.
  int traverse(visitproc visit, void* arg) const { return traverse_parts(owned_parts(), visit, arg); }
  void clear() { clear_parts(owned_parts()); }
  static constexpr bool works_in_forked_copy = true;
};

namespace {

// The four callables are optional, and one that is left out keeps its slot an empty PyRef.
AgentPlugin agent_plugin_new(PyTypeObject*, std::string name, std::optional<PyRef> on_llm_request,
                             std::optional<PyRef> on_llm_response, std::optional<PyRef> on_tool_call,
                             std::optional<PyRef> on_tool_result) {
  AgentPlugin plugin{std::move(name), {}};
  auto keep = [&plugin](PluginOperation operation, std::optional<PyRef>& callable) {
    // The enumerator's value is the array index: on_tool_call, for example, lands in callables[2].
    // The enum's values and the array's size of four have to change together.
    if (callable) plugin.callables[static_cast<std::size_t>(operation)] = std::move(*callable);
  };
  keep(PluginOperation::llm_request, on_llm_request);
  keep(PluginOperation::llm_response, on_llm_response);
  keep(PluginOperation::tool_call, on_tool_call);
  keep(PluginOperation::tool_result, on_tool_result);
  return plugin;
}

std::string agent_plugin_get_name(const AgentPlugin& self) { return self.name; }

PluginRegistry plugin_registry_new(PyTypeObject*) { return PluginRegistry{}; }

void plugin_registry_register(const PluginRegistry& self, Ref<AgentPlugin> plugin) {
  self.registry.register_plugin(make_python_plugin(*plugin));
}

std::vector<std::string> plugin_registry_list_plugins(const PluginRegistry& self) {
  std::vector<std::string> names;
  // The names are copied out of a snapshot, so a later registration does not alter a list already
  // returned.
  for (const auto& plugin : self.registry.snapshot()) names.push_back(plugin->name());
  return names;
}

void agent_register_plugin(const Agent& self, Ref<AgentPlugin> plugin) {
  // Made before the step on handle.mutex, so that the step itself only moves a finished pointer
  // into the agent's registry.
  std::shared_ptr<react::Plugin> core = make_python_plugin(*plugin);
  AgentHandle& handle = *self.handle;
  // The step moves core away, so it can run only once; everything it touches is captured by
  // reference and lives until this function returns.
  locked_step([&] { handle.value->plugins.register_plugin(std::move(core)); }, handle.mutex);
}

ClassSpec agent_plugin_spec() {
  ClassSpec spec = class_spec<AgentPlugin>("AgentPlugin");
  spec.subclassable = true;
  // The names follow the parameters of agent_plugin_new after the type, in the same order;
  // swapping two would silently put a callable in another operation's slot.
  spec.constructor = constructor<AgentPlugin, &agent_plugin_new>({"name", optional("on_llm_request"),
                                                                  optional("on_llm_response"), optional("on_tool_call"),
                                                                  optional("on_tool_result")});
  spec.methods = {method<&agent_plugin_get_name>("get_name")};
  return spec;
}

ClassSpec plugin_registry_spec() {
  ClassSpec spec = class_spec<PluginRegistry>("PluginRegistry");
  spec.subclassable = true;
  spec.constructor = constructor<PluginRegistry, &plugin_registry_new>({});
  spec.methods = {
      method<&plugin_registry_register>("register", {"plugin"}),
      method<&plugin_registry_list_plugins>("list_plugins"),
  };
  return spec;
}

}  // namespace

// Outside the unnamed namespace because the entry belongs to the Agent class, which is put
// together elsewhere.
std::vector<MethodEntry> agent_plugin_methods() {
  return {method<&agent_register_plugin>("register_plugin", {"plugin"})};
}

TRYX_DEFINE_CLASS(AgentPlugin, agent_plugin_spec);
TRYX_DEFINE_CLASS(PluginRegistry, plugin_registry_spec);

}  // namespace tryx::python
