// The Agent class: one shared core agent value behind the agent lock.
//
// Other class groups that add Agent methods (messages, sessions, hooks, MCP, RPC) write their bodies
// against AgentHandle and list them in a function `std::vector<MethodEntry> agent_<group>_methods()` that
// agent_spec() in agent.cpp appends, one line per group.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <vector>

#include "agent/agent.hpp"
#include "python/frame/classes.hpp"

namespace tryx::python {

// The agent lock and the value it guards. Hold the lock only for one synchronous step on the value, never
// while waiting for the interpreter lock or anything else; copy what a task needs and release it.
struct AgentHandle {
  std::mutex mutex;
  std::shared_ptr<agent::Agent> value;
};

// No borrow state of its own: any number of calls may hold the object; the agent lock orders them.
struct Agent {
  std::shared_ptr<AgentHandle> handle;
  static constexpr bool frozen = true;
};

TRYX_DECLARE_CLASS(Agent);

// The method groups that agent_spec() appends, one per class group.
std::vector<MethodEntry> agent_session_methods();

// A new Agent object around the core value; needs the interpreter lock.
PyObject* new_agent_object(std::shared_ptr<agent::Agent> value);

}  // namespace tryx::python
