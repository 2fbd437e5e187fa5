// The hook classes that carry values: HookEvent, HookDecision and HookContext, and the table of event names.
//
// This folder holds the agent's extension points as Python sees them: hooks and plugins, the adapters through
// which Python callables act as the core's hooks and plugins, and the plugin call wrappers. They sit apart from
// the Agent class group (agent/) because they are classes of their own that only meet the agent at registration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "python/frame/classes.hpp"
#include "react/hooks.hpp"

namespace tryx::python {

// Any text; it is looked up in the event table only when a hook is registered with it.
struct HookEvent {
  std::string value;
  static constexpr bool works_in_forked_copy = true;
};

// Python cannot read the fields; str() shows them.
struct HookDecision {
  std::string value;
  std::optional<std::string> msg;
  static constexpr bool works_in_forked_copy = true;
};

// What a hook callback is told; a copy, so nothing the callback changes reaches the core.
struct HookContext {
  std::string agent_id;
  std::map<std::string, std::string> data;
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(HookEvent);
TRYX_DECLARE_CLASS(HookDecision);
TRYX_DECLARE_CLASS(HookContext);

// The core event of a Python event name ("BeforeToolCall", ... "OnError"; exact and case-sensitive).
std::optional<react::HookEvent> hook_event_from_name(std::string_view name) noexcept;
// The Python event name of a core event.
std::string_view hook_event_name(react::HookEvent event) noexcept;
// Sets ValueError for a name outside the table and returns nullptr: a misspelt event never silently stands for
// another one.
PyObject* raise_unknown_hook_event(std::string_view name);

}  // namespace tryx::python
