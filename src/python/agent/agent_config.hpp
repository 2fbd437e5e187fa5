// The AgentConfig class: the settings of one agent as Python builds and changes them.
#pragma once

#include "agent/agent_config.hpp"
#include "python/frame/classes.hpp"

namespace tryx::python {

// `core` holds the nine plain settings (its resilience records stay empty); the seven resilience
// settings are kept loose and become records only when an agent is built (settings()).
struct AgentConfig {
  agent::AgentConfig core;
  agent::ResilienceSettings resilience;

  // The core record an agent is built from, with its resilience records derived.
  agent::AgentConfig settings() const;
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(AgentConfig);

}  // namespace tryx::python
