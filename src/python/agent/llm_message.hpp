// The LlmMessage class and the dictionary form in which conversation messages cross into and out of Python.
//
// The dictionary form, keys in this order:
//   {"role": "system" | "user" | "assistant", "content": str}
//   {"role": "assistant_tool_call", "tool_call_id": str, "name": str, "args": <the arguments as Python values>}
//   {"role": "tool_result", "tool_call_id": str, "content": str}
// Read back with absent keys as empty texts (args: None) and other keys ignored.
#pragma once

#include <Python.h>

#include "llm/message.hpp"
#include "python/frame/classes.hpp"

namespace tryx::python {

// Holds one message and never changes it.
struct LlmMessage {
  llm::LlmMessage value;
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(LlmMessage);

// The dictionary form of a message: a new dict, or nullptr with an exception set. Needs the interpreter lock.
PyObject* message_to_py(const llm::LlmMessage& message);

// Reads the dictionary form: TypeError for an object that is not a dict (naming `argument`) or a key of the
// wrong type, the ValueError of the JSON conversion for "args", ValueError "Invalid role: ..." for a role outside
// the five; the first failing step ends it. False with the exception set. Needs the interpreter lock.
bool message_from_py(PyObject* object, const char* argument, llm::LlmMessage& out);

}  // namespace tryx::python
