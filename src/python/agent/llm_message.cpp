// LlmMessage: one conversation message as a Python value, and its dictionary form.
#include "python/agent/llm_message.hpp"

#include <string>
#include <utility>

#include "python/frame/written_json_py.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"

namespace tryx::python {
namespace {

// Converts conversation messages between the core variant and a Python dict, and wraps one message
// as a Python class. The methods to_py and from_py go through message_to_py and message_from_py,
// which also serve callers that have no wrapper object, while system, user and assistant build a
// message straight from text. Writing branches on the variant's alternative and reading on the
// role text, so a new kind of message needs a branch in both. Failures travel up as false or
// nullptr with the Python exception already set.
constexpr const char* kInvalidRoleTail = ". Expected one of: system, user, assistant, assistant_tool_call, tool_result";

// Sets `key` of the dict to a new object; false (with the exception set) when the object or the insert failed.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int status = PyDict_SetItemString(dict, key, value);
  // The dict takes its own reference, so the one passed in is given up whether or not the insert
  // worked; without this each entry would leak.
  Py_DECREF(value);
  return status == 0;
}

// The text under `key`, the empty text when it is absent; false with TypeError when it is not a str, the frame's
// text followed by the member's name: "'None' is not an instance of 'str' (member 'content' of the message)".
bool read_text(PyObject* dict, const char* key, std::string& out) {
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed; never raises
  if (value == nullptr) {
    out.clear();
    return true;
  }
  // None counts as present: {"content": None} fails here, while a dict without "content" gives the
  // empty text.
  if (!PyUnicode_Check(value)) {
    const std::string message = type_check_message(value, "str") + " (member '" + key + "' of the message)";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  return FromPy<std::string>::convert(value, out);
}

// Unlike read_text, leaves the choice of accepted types to the JSON conversion.
bool read_args(PyObject* dict, JsonValue& out) {
  PyObject* value = PyDict_GetItemString(dict, "args");
  if (value == nullptr) {
    out = JsonValue();
    return true;
  }
  // Keep the dict's value alive through the conversion.
  PyRef held = PyRef::borrow(value);
  return py_to_json_value(held.get(), out);
}

template <class Kind>
PyObject* text_message(std::string content) {
  // The outer LlmMessage is the Python-side wrapper; Kind selects the alternative of the
  // llm::LlmMessage variant inside it.
  return new_object<LlmMessage>(LlmMessage{Kind{std::move(content)}});
}

PyObject* llm_message_system(std::string content) { return text_message<llm::SystemMessage>(std::move(content)); }
PyObject* llm_message_user(std::string content) { return text_message<llm::UserMessage>(std::move(content)); }
PyObject* llm_message_assistant(std::string content) { return text_message<llm::AssistantMessage>(std::move(content)); }

PyObject* llm_message_to_py(const LlmMessage& self) { return message_to_py(self.value); }

PyObject* llm_message_from_py(PyRef object) {
  llm::LlmMessage message;
  // "obj" matches the parameter name registered in llm_message_spec, so the error names the
  // argument the caller sees.
  if (!message_from_py(object.get(), "obj", message)) return nullptr;
  return new_object<LlmMessage>(LlmMessage{std::move(message)});
}

ClassSpec llm_message_spec() {
  ClassSpec spec = class_spec<LlmMessage>("LlmMessage");
  spec.doc = "Python wrapper for LlmMessage";
  // Only the three plain text roles have a factory; tool calls and tool results are made through
  // from_py.
  spec.methods = {
      static_method<&llm_message_system>("system", {"content"}),
      static_method<&llm_message_user>("user", {"content"}),
      static_method<&llm_message_assistant>("assistant", {"content"}),
      method<&llm_message_to_py>("to_py"),
      static_method<&llm_message_from_py>("from_py", {"obj"}),
  };
  return spec;
}

}  // namespace

PyObject* message_to_py(const llm::LlmMessage& message) {
  // Owned by the PyRef until release(), so a failure midway frees the partly filled dict.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Each && chain runs left to right, which fixes the key order, and stops at the first failure,
  // so no further object is made while an exception is pending.
  bool ok = std::visit(
      [d](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, llm::SystemMessage>) {
          return set_item(d, "role", to_py("system")) && set_item(d, "content", to_py(m.content));
        } else if constexpr (std::is_same_v<M, llm::UserMessage>) {
          return set_item(d, "role", to_py("user")) && set_item(d, "content", to_py(m.content));
        } else if constexpr (std::is_same_v<M, llm::AssistantMessage>) {
          return set_item(d, "role", to_py("assistant")) && set_item(d, "content", to_py(m.content));
        } else if constexpr (std::is_same_v<M, llm::AssistantToolCallMessage>) {
          return set_item(d, "role", to_py("assistant_tool_call")) &&
                 set_item(d, "tool_call_id", to_py(m.tool_call_id)) && set_item(d, "name", to_py(m.name)) &&
                 set_item(d, "args", written_json_to_py(m.args));
        } else {
          // Takes whatever alternative is left, today the tool result. A new alternative without
          // its own branch would land here, and if it had both members it would be written as a
          // tool_result.
          return set_item(d, "role", to_py("tool_result")) && set_item(d, "tool_call_id", to_py(m.tool_call_id)) &&
                 set_item(d, "content", to_py(m.content));
        }
      },
      message);
  if (!ok) return nullptr;
  return dict.release();
}

// `out` is assigned only after every member its role needs has been read, so a false return leaves
// it unchanged.
bool message_from_py(PyObject* object, const char* argument, llm::LlmMessage& out) {
  if (object == nullptr || !PyDict_Check(object)) {
    raise_type_check(object, "dict");
    wrap_argument_error(argument);
    return false;
  }
  std::string role;
  std::string content;
  // Both are read before the role is judged, so {"role": "other", "content": 5} raises the
  // TypeError for content, not the ValueError for the role. A non-str "content" also fails an
  // assistant_tool_call, which does not use it.
  if (!read_text(object, "role", role) || !read_text(object, "content", content)) return false;
  if (role == "system") {
    out = llm::SystemMessage{std::move(content)};
  } else if (role == "user") {
    out = llm::UserMessage{std::move(content)};
  } else if (role == "assistant") {
    out = llm::AssistantMessage{std::move(content)};
  } else if (role == "tool_result") {
    std::string id;
    if (!read_text(object, "tool_call_id", id)) return false;
    out = llm::ToolResultMessage{std::move(id), std::move(content)};
  } else if (role == "assistant_tool_call") {
    std::string id;
    std::string name;
    JsonValue args;
    if (!read_text(object, "tool_call_id", id) || !read_text(object, "name", name) || !read_args(object, args))
      return false;
    out = llm::AssistantToolCallMessage{std::move(id), std::move(name), std::move(args)};
  } else {
    // The match is exact, so "System" ends here, as does an absent role, which was read as the
    // empty text and gives "Invalid role: . Expected one of: ...".
    PyErr_SetString(PyExc_ValueError, ("Invalid role: " + role + kInvalidRoleTail).c_str());
    return false;
  }
  return true;
}

TRYX_DEFINE_CLASS(LlmMessage, llm_message_spec);

}  // namespace tryx::python
