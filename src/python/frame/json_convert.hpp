// JsonValue to Python objects and back, without going through text; Python objects as JSON text with ints of any
// size; and JSON text read by Python's own reader.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/error_value.hpp"

namespace tryx::python {

// A new Python object for the value (dicts iterate in key order; unsigned integers keep their full
// range), or nullptr with an exception set. Nesting deeper than the interpreter's recursion limit
// raises RecursionError. Needs the interpreter lock.
PyObject* json_value_to_py(const JsonValue& value);

// What Python's json.loads gives of the text: integers of any size, every float as Python reads it. Nullptr
// with an exception set on failure. Needs the interpreter lock.
PyObject* json_loads(std::string_view text);

// The JsonValue of a Python object: None, bool, int (signed 64-bit range), finite float, str, dict
// with str keys, list, tuple. False with an exception set otherwise: OverflowError, ValueError
// "Float must be a finite number for JSON conversion", ValueError "Unsupported Python value for
// JSON conversion: '<type>'", TypeError for a non-str key, RecursionError for self-referencing or
// too deeply nested containers. Runs none of the caller's Python code. Needs the interpreter lock.
bool py_to_json_value(PyObject* object, JsonValue& out);

// The compact JSON text of a Python object (no spaces, object members in key order): the values py_to_json_value
// takes, with the same failures, except that an int of any size is written with its digits, as json.loads reads
// it back. Needs the interpreter lock.
bool py_to_json_text(PyObject* object, std::string& out);

// A Python value taken as JSON text by py_to_json_text (what a JSON method sends).
struct JsonText {
  std::string text;
};

// Raises a JSON reading or writing error as RuntimeError with its display text; returns nullptr.
PyObject* raise_json_error(const JsonError& error);

template <>
struct FromPy<JsonValue> {
  static bool convert(PyObject* object, JsonValue& out) { return py_to_json_value(object ? object : Py_None, out); }
};
template <>
struct FromPy<JsonText> {
  static bool convert(PyObject* object, JsonText& out) { return py_to_json_text(object ? object : Py_None, out.text); }
};
template <>
struct ToPy<JsonValue> {
  static PyObject* convert(const JsonValue& value) { return json_value_to_py(value); }
};

}  // namespace tryx::python
