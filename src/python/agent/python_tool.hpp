// The PythonTool class, and the agent tool that runs its callback when the model calls it.
#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/py_ref.hpp"
#include "react/tool.hpp"

namespace tryx::python {

// Never changes after construction. `schema` is a JSON object, or null for a tool made with an empty schema
// text, and `callback` callable: the constructor refuses anything else.
struct PythonTool {
  std::string name;
  std::string description;
  JsonValue schema;
  PyRef callback;

  static constexpr bool frozen = true;
  int traverse(visitproc visit, void* arg) const { return callback.visit(visit, arg); }
  void clear() { callback.reset(); }
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(PythonTool);

// The asynchronous tool an agent registers for a PythonTool object (a new reference is kept, so the object
// lives while the agent holds the tool). Needs the interpreter lock; the tool may be used and dropped anywhere.
std::shared_ptr<react::AsyncTool> make_python_tool_adapter(const PythonTool& tool, PyObject* tool_object);

}  // namespace tryx::python
