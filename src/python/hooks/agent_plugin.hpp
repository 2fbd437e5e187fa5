// The AgentPlugin class: a name and up to four Python callables, and the core plugin made from it.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "python/frame/classes.hpp"
#include "python/frame/py_ref.hpp"
#include "react/plugins.hpp"

namespace tryx::python {

// The operations a Python plugin may supply, in the order of its constructor.
enum class PluginOperation { llm_request = 0, llm_response = 1, tool_call = 2, tool_result = 3 };

struct AgentPlugin {
  std::string name;
  // By PluginOperation; empty where the constructor got None. Never tested for being callable.
  std::array<PyRef, 4> callables;

  int traverse(visitproc visit, void* arg) const {
    for (const PyRef& callable : callables) {
      if (int result = callable.visit(visit, arg)) return result;
    }
    return 0;
  }
  void clear() {
    for (PyRef& callable : callables) callable.reset();
  }
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(AgentPlugin);

// The core plugin that calls the object's callables; each registration makes its own, sharing the callables.
// Needs the interpreter lock (it takes new references). See python_plugin.cpp for how each call maps its value
// to a wrapper and back.
std::shared_ptr<react::Plugin> make_python_plugin(const AgentPlugin& plugin);

}  // namespace tryx::python
