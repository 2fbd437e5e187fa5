// Parameter lists of callables, argument parsing by position and keyword, and the wrong-call texts.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tryx::python {

// One parameter. A parameter with a default text is optional; the default is shown in the text
// signature ("None" for nearly all; BusConfig's mode shows "...") and the body applies the real default.
struct Param {
  Param(const char* name) : name(name) {}  // NOLINT(google-explicit-constructor): {"a", "b"} lists
  Param(const char* name, const char* default_text) : name(name), default_text(default_text) {}
  const char* name;
  const char* default_text = nullptr;
};

inline Param optional(const char* name) { return Param(name, "None"); }

// The fixed parameter description of one callable. Required parameters come first.
struct Signature {
  enum class Receiver { none, self, cls };

  std::string owner;  // class name; empty for module functions
  std::string name;   // "__new__" for constructors
  std::vector<Param> params;
  Receiver receiver = Receiver::none;

  std::size_t required() const;
  // "Agent.react()", or "log_test_message()" for a module function.
  std::string full_name() const;
  // The stored documentation: "react($self, task)\n--\n\n" then `doc`; constructors use the class name.
  std::string text_signature_doc(const std::string& doc) const;
};

// The most parameters a callable of the system takes.
inline constexpr std::size_t kMaxParams = 12;

// One slot per parameter: a borrowed reference, or nullptr when the argument was not given.
struct ArgSlots {
  std::array<PyObject*, kMaxParams> slots{};
  PyObject* operator[](std::size_t i) const { return slots[i]; }
};

// Parse the fast-call form (vector, positional count, tuple of keyword names). False with TypeError set.
bool parse_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    ArgSlots& out);
// Parse the constructor form (tuple, dict or nullptr). False with TypeError set.
bool parse_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, ArgSlots& out);

// With a conversion error pending: a TypeError becomes "argument '<name>': <text>" (keeping its cause);
// errors of any other type stay as they are.
void wrap_argument_error(const char* name);

}  // namespace tryx::python
