// JSON passed on as written (tool-call arguments, MCP servers' results) as Python values, their numbers as
// written.
#pragma once

#include <Python.h>

#include "common/written_json.hpp"
#include "common/written_json_read.hpp"
#include "python/frame/json_convert.hpp"

namespace tryx::python {

// What json.loads gives of the arguments' compact text with their numbers as written (integers of any size,
// every float as Python reads it; object members in key order): the value converted when it holds every number
// as Python reads it (no text, or a read that found no integer beyond 64 bits), else json.loads of that text.
// Nullptr with an exception set on failure. Needs the interpreter lock.
inline PyObject* written_json_to_py(const WrittenJson& json) {
  if (json.value_exact()) return json_value_to_py(json.value());
  return json_loads(compact_written_text(json));
}

}  // namespace tryx::python
