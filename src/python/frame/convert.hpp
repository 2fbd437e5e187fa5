// Conversions between Python objects and the native kinds of arguments, properties and results.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/frame/py_ref.hpp"

namespace tryx::python {

// "'<type qualname>' object is not an instance of '<target>'" ("'None' is not an instance of ..." for None).
std::string type_check_message(PyObject* object, std::string_view target);
// Sets TypeError with the type-check message.
void raise_type_check(PyObject* object, std::string_view target);

// Argument conversions, one specialisation per native kind. convert() takes the Python object
// (nullptr: the argument was not given) and fills `out`, or sets a Python exception and returns false.
// Optional kinds (std::optional<...>) take nullptr and None as absent.
template <class T>
struct FromPy;

template <>
struct FromPy<std::string> {
  static bool convert(PyObject* object, std::string& out);
};
// A str read in place: its UTF-8 form, borrowed from the str (which never changes). Valid while the str lives,
// for a method's argument the call: for a large text that is copied once, straight to where it goes.
template <>
struct FromPy<std::string_view> {
  static bool convert(PyObject* object, std::string_view& out);
};
// Unsigned 32-bit: read as a signed 64-bit integer (through __index__), then range-checked.
template <>
struct FromPy<std::uint32_t> {
  static bool convert(PyObject* object, std::uint32_t& out);
};
// Unsigned 64-bit: any int or __index__ object from 0 to 2^64-1.
template <>
struct FromPy<std::uint64_t> {
  static bool convert(PyObject* object, std::uint64_t& out);
};
// 32-bit float: anything float() accepts, rounded to single precision (beyond its range: infinity).
template <>
struct FromPy<float> {
  static bool convert(PyObject* object, float& out);
};
// Exactly True or False (or a NumPy boolean scalar); 1 and 0 are refused.
template <>
struct FromPy<bool> {
  static bool convert(PyObject* object, bool& out);
};
// Any sequence other than str, each item a str.
template <>
struct FromPy<std::vector<std::string>> {
  static bool convert(PyObject* object, std::vector<std::string>& out);
};
// A dict whose keys and values are all str.
template <>
struct FromPy<std::map<std::string, std::string>> {
  static bool convert(PyObject* object, std::map<std::string, std::string>& out);
};
// Any object, as a new reference (None included; an argument not given stays empty).
template <>
struct FromPy<PyRef> {
  static bool convert(PyObject* object, PyRef& out) {
    out = PyRef::borrow(object);
    return true;
  }
};
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* object, std::optional<T>& out) {
    if (object == nullptr || object == Py_None) {
      out.reset();
      return true;
    }
    T value;
    if (!FromPy<T>::convert(object, value)) return false;
    out = std::move(value);
    return true;
  }
};

// Rounds a double to the nearest single-precision value; values beyond its range become infinities.
float to_single_precision(double value) noexcept;

// A str of UTF-8 text, decoded strictly (UnicodeDecodeError for bytes that are not UTF-8), for received texts:
// ASCII, the common case, is copied straight into the new str and checked on the way.
PyObject* str_from_utf8(std::string_view text);

// Result and property conversions: a new reference, or nullptr with an exception set.
template <class T>
struct ToPy;

template <>
struct ToPy<std::string> {
  static PyObject* convert(std::string_view text);
};
template <>
struct ToPy<std::string_view> : ToPy<std::string> {};
template <>
struct ToPy<bool> {
  static PyObject* convert(bool value) { return PyBool_FromLong(value ? 1 : 0); }
};
template <>
struct ToPy<std::uint32_t> {
  static PyObject* convert(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }
};
template <>
struct ToPy<std::uint64_t> {
  static PyObject* convert(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
};
template <>
struct ToPy<std::int64_t> {
  static PyObject* convert(std::int64_t value) { return PyLong_FromLongLong(value); }
};
template <>
struct ToPy<int> {
  static PyObject* convert(int value) { return PyLong_FromLong(value); }
};
template <>
struct ToPy<double> {
  static PyObject* convert(double value) { return PyFloat_FromDouble(value); }
};
// The exact value of the single-precision number (0.7f reads back as 0.699999988079071).
template <>
struct ToPy<float> {
  static PyObject* convert(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
};
template <>
struct ToPy<PyRef> {
  static PyObject* convert(const PyRef& object) { return object ? object.new_reference() : Py_NewRef(Py_None); }
};
template <>
struct ToPy<std::vector<std::string>> {
  static PyObject* convert(const std::vector<std::string>& texts);
};
template <>
struct ToPy<std::map<std::string, std::string>> {
  static PyObject* convert(const std::map<std::string, std::string>& entries);
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyObject* convert(const std::optional<T>& value) {
    if (!value) return Py_NewRef(Py_None);
    return ToPy<T>::convert(*value);
  }
};

template <class T>
PyObject* to_py(const T& value) {
  return ToPy<T>::convert(value);
}
inline PyObject* to_py(const char* text) { return ToPy<std::string>::convert(text); }

}  // namespace tryx::python
