// HookRegistry, a standalone registry of Python hooks, and Agent.register_hook.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/agent/agent.hpp"
#include "python/agent/held_python.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/locked_step.hpp"
#include "python/hooks/hook_values.hpp"
#include "python/hooks/python_hook.hpp"

namespace tryx::python {

// Its own core registry, which nothing else reads: hooks registered here never fire.
struct HookRegistry {
  std::shared_ptr<react::HookRegistry> registry;
  static constexpr bool frozen = true;

  // The walk over the registered hooks that nothing else holds (none is while a trigger runs it).
  auto owned_parts() const {
    return [this](const std::function<void(HoldsPython&)>& fn) {
      auto visit_one = [&fn](const auto& part) { if_sole_holder(part, fn); };
      if (registry && registry.use_count() == 1) registry->for_each_hook(visit_one);
    };
  }
  int traverse(visitproc visit, void* arg) const { return traverse_parts(owned_parts(), visit, arg); }
  void clear() { clear_parts(owned_parts()); }
  static constexpr bool works_in_forked_copy = true;
};

namespace {

// The event name of register_hook's event: the str `value` attribute of any object (a HookEvent among them),
// else the object itself when it is a str. Leaves no exception set.
std::optional<std::string> event_name_of(PyObject* event) {
  std::string name;
  if (PyRef value = PyRef::steal(PyObject_GetAttrString(event, "value")); value && PyUnicode_Check(value.get())) {
    if (FromPy<std::string>::convert(value.get(), name)) return name;
  }
  PyErr_Clear();
  if (PyUnicode_Check(event)) {
    if (FromPy<std::string>::convert(event, name)) return name;
    PyErr_Clear();
  }
  return std::nullopt;
}

HookRegistry hook_registry_new(PyTypeObject*) { return HookRegistry{std::make_shared<react::HookRegistry>()}; }

PyObject* hook_registry_register(const HookRegistry& self, Ref<HookEvent> event, PyRef callback) {
  std::optional<react::HookEvent> core = hook_event_from_name(event->value);
  if (!core) return raise_unknown_hook_event(event->value);
  self.registry->register_hook(*core, make_python_hook(std::move(callback)));
  Py_RETURN_NONE;
}

PyObject* agent_register_hook(const Agent& self, PyRef event, PyRef callback) {
  std::optional<std::string> name = event_name_of(event.get());
  if (!name) {
    PyErr_SetString(PyExc_ValueError, "event must be a HookEvent or string");
    return nullptr;
  }
  std::optional<react::HookEvent> core = hook_event_from_name(*name);
  if (!core) return raise_unknown_hook_event(*name);
  std::shared_ptr<react::Hook> hook = make_python_hook(std::move(callback));
  AgentHandle& handle = *self.handle;
  locked_step([&] { handle.value->hooks->register_hook(*core, std::move(hook)); }, handle.mutex);
  Py_RETURN_NONE;
}

ClassSpec hook_registry_spec() {
  ClassSpec spec = class_spec<HookRegistry>("HookRegistry");
  spec.subclassable = true;
  spec.constructor = constructor<HookRegistry, &hook_registry_new>({});
  spec.methods = {method<&hook_registry_register>("register", {"event", "callback"})};
  return spec;
}

}  // namespace

std::vector<MethodEntry> agent_hook_methods() {
  return {method<&agent_register_hook>("register_hook", {"event", "callback"})};
}

TRYX_DEFINE_CLASS(HookRegistry, hook_registry_spec);

}  // namespace tryx::python
