// The Agent class: one shared core agent value behind the agent lock.
//
// Other class groups that add Agent methods (messages, sessions, hooks, MCP, RPC) write their bodies
// against AgentHandle and list them in a function `std::vector<MethodEntry> agent_<group>_methods()` that
// agent_spec() in agent.cpp appends, one line per group.
//
// Garbage collection: the agent reports the Python objects that its hooks, plugins and tools hold (each such
// part implements HoldsPython, held_python.hpp), so that an agent whose callbacks refer back to it is freed.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "common/fork_aware_mutex.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/error_value.hpp"

namespace tryx::python {

// The agent lock: a mutex that knows which thread holds it, and whether a thread of a process this one was forked
// from held it at the fork. A garbage-collector pass can start inside any Python allocation, also on a thread that
// holds this lock; the pass then leaves the agent alone instead of waiting for itself.
class AgentLock {
 public:
  void lock() noexcept {
    mutex_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() noexcept {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool held_by_this_thread() const noexcept {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  bool abandoned() const noexcept { return mutex_.abandoned(); }

 private:
  ForkAwareMutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

// The agent lock and the value it guards (settings, skills, the registries' handles; the conversation has its own
// lock in the value). Hold the lock only for one synchronous step on the value, never through a file or while
// waiting for the interpreter lock or anything else; copy what a task needs and release it. A thread that holds
// the interpreter lock takes it through locked_step (python/frame/locked_step.hpp), never waiting for it with the
// interpreter lock held.
struct AgentHandle {
  AgentLock mutex;
  std::shared_ptr<agent::Agent> value;  // set once, when the object is made
};

// No borrow state of its own: any number of calls may hold the object; the agent lock orders them.
struct Agent {
  std::shared_ptr<AgentHandle> handle;
  static constexpr bool frozen = true;
  // Inherited through a fork, an agent keeps working in the copy: its LLM calls run on the copy's own runtime
  // and connections. What it holds of the parent's fails there on its own: its stdio MCP servers' tools (the
  // servers are the parent's children) and its remote agent tools (the bus is the parent's). Only an agent whose
  // lock, one of its value's locks or one of the parts it shares with its per-call copies (rate limiter, circuit
  // breaker, metrics, hooks, plugins) a thread of the parent's held at the fork is refused at once, naming what was
  // held: that thread is not there to finish its step or let the lock go.
  std::optional<ErrorValue> refusal_in_forked_copy() const;

  // Visits what the agent's hooks, plugins and tools hold, as far as this object alone owns them: while a run
  // or a task shares any of them, the agent reports nothing and is kept.
  int traverse(visitproc visit, void* arg) const;
  // Releases those references (the parts stay, inert); the agent itself stays usable.
  void clear();
};

TRYX_DECLARE_CLASS(Agent);

// The method groups that agent_spec() appends, one per class group.
std::vector<MethodEntry> agent_session_methods();
std::vector<MethodEntry> agent_message_methods();
std::vector<MethodEntry> agent_hook_methods();
std::vector<MethodEntry> agent_plugin_methods();
std::vector<MethodEntry> agent_mcp_methods();

// A new Agent object around the core value (of `type`, Agent or a Python subclass of it); needs the
// interpreter lock.
PyObject* new_agent_object(std::shared_ptr<agent::Agent> value);
PyObject* new_agent_object(PyTypeObject* type, std::shared_ptr<agent::Agent> value);

}  // namespace tryx::python
