// The Agent's part in garbage collection: the Python objects held by its hooks, plugins and tools.
#include <functional>
#include <memory>
#include <mutex>

#include "python/agent/agent.hpp"
#include "python/agent/held_python.hpp"

namespace tryx::python {
namespace {

// Calls `fn` on every part of the value that holds Python objects, through handles that the value alone holds:
// while a per-call copy, an engine or a trigger under way shares a registry, nothing in it is reported.
void for_each_owned_part(const agent::Agent& value, const std::function<void(HoldsPython&)>& fn) {
  auto visit_one = [&fn](const auto& part) { if_sole_holder(part, fn); };
  if (value.hooks && value.hooks.use_count() == 1) value.hooks->for_each_hook(visit_one);
  if (value.plugins.sharers() == 1) value.plugins.for_each_plugin(visit_one);
  if (value.tool_registry && value.tool_registry.use_count() == 1) {
    for (const auto& [name, tool] : value.tool_registry->sync_tools()) visit_one(tool);
    for (const auto& [name, tool] : value.tool_registry->async_tools()) visit_one(tool);
  }
}

// The walk over the agent's parts, when this object is the value's only holder and the agent lock is free; the
// lock is held meanwhile. A lock held elsewhere, or by this very thread (a collection started inside a locked
// step), skips the agent for this collection.
auto owned_parts(const std::shared_ptr<AgentHandle>& handle) {
  return [&handle](const std::function<void(HoldsPython&)>& fn) {
    if (!handle || handle.use_count() != 1) return;
    if (handle->mutex.held_by_this_thread() || !handle->mutex.try_lock()) return;
    std::lock_guard lock(handle->mutex, std::adopt_lock);
    if (handle->value && handle->value.use_count() == 1) for_each_owned_part(*handle->value, fn);
  };
}

}  // namespace

int Agent::traverse(visitproc visit, void* arg) const { return traverse_parts(owned_parts(handle), visit, arg); }

void Agent::clear() { clear_parts(owned_parts(handle)); }

}  // namespace tryx::python
