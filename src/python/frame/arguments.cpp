// Argument parsing with the wrong-call texts every callable shares.
#include "python/frame/arguments.hpp"

#include <string_view>

#include <fmt/format.h>

#include "python/frame/entry.hpp"

namespace tryx::python {
namespace {

// Turns the arguments of a Python call into one slot per declared parameter, or sets a TypeError
// naming the callable. The two parse functions accept different call forms but take the same path:
// reject surplus positional arguments, fill slots from the left, place keywords by name, then look
// for required slots still empty. The slots hold borrowed references and must start out null,
// because null is the only sign that an argument was not given.
const char* was_were(std::size_t count) { return count == 1 ? "was" : "were"; }

// With one required parameter out of three and four arguments given, the text reads "takes from 1
// to 3 positional arguments but 4 were given".
void too_many_positional(const Signature& signature, std::size_t given) {
  const std::size_t total = signature.params.size();
  const std::size_t required = signature.required();
  std::string message;
  if (required == total) {
    message = fmt::format("{} takes {} positional arguments but {} {} given", signature.full_name(), total, given,
                          was_were(given));
  } else {
    message = fmt::format("{} takes from {} to {} positional arguments but {} {} given", signature.full_name(),
                          required, total, given, was_were(given));
  }
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Signature& signature, PyObject* key, PyObject* value, ArgSlots& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  // A key that is not a string and a string that cannot be encoded as UTF-8 both end here; any
  // encoding error is cleared so that the TypeError replaces it.
  if (text == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", signature.full_name().c_str());
    return false;
  }
  std::string_view keyword(text, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (keyword != signature.params[i].name) continue;
    // A slot filled earlier, by position or by keyword, means the parameter was given twice.
    if (out.slots[i] != nullptr) {
      PyErr_SetString(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                                   signature.full_name(), keyword)
                                           .c_str());
      return false;
    }
    out.slots[i] = value;
    return true;
  }
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("{} got an unexpected keyword argument '{}'", signature.full_name(), keyword).c_str());
  return false;
}

// Names the required parameters that are still empty; false with TypeError set when there are any.
bool check_required(const Signature& signature, std::size_t positional, const ArgSlots& out) {
  const std::size_t required = signature.required();
  // Required parameters come first and positions fill from the left, so this many positional
  // arguments leave no required slot empty.
  if (positional >= required) return true;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out.slots[i] == nullptr) missing.push_back(fmt::format("'{}'", signature.params[i].name));
  }
  if (missing.empty()) return true;
  std::string list;
  if (missing.size() == 1) {
    list = missing[0];
  } else if (missing.size() == 2) {
    list = missing[0] + " and " + missing[1];
  } else {
    // Three or more names get a comma before the last one too: 'a', 'b', and 'c'.
    for (std::size_t i = 0; i + 1 < missing.size(); ++i) list += missing[i] + ", ";
    list += "and " + missing.back();
  }
  PyErr_SetString(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", signature.full_name(),
                                               missing.size(), missing.size() == 1 ? "argument" : "arguments", list)
                                       .c_str());
  return false;
}

}  // namespace

// Counts the leading parameters without a default and stops at the first optional one, so a
// required parameter placed after it would not be counted.
std::size_t Signature::required() const {
  std::size_t count = 0;
  while (count < params.size() && params[count].default_text == nullptr) ++count;
  return count;
}

std::string Signature::full_name() const {
  if (owner.empty()) return name + "()";
  return owner + "." + name + "()";
}

std::string Signature::text_signature_doc(const std::string& doc) const {
  std::string text = name == "__new__" ? owner : name;
  text += "(";
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) text += ", ";
    text += piece;
    first = false;
  };
  // The dollar sign marks the receiver, which Python's inspect leaves out of the signature of a
  // bound method.
  if (receiver == Receiver::self) add("$self");
  if (receiver == Receiver::cls) add("$cls");
  for (const Param& param : params) {
    add(param.default_text == nullptr ? std::string(param.name) : fmt::format("{}={}", param.name, param.default_text));
  }
  // CPython splits the docstring at this exact marker: what precedes it becomes
  // __text_signature__, the rest __doc__.
  text += ")\n--\n\n";
  text += doc;
  return text;
}

bool parse_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    ArgSlots& out) {
  // PyVectorcall_NARGS strips the flag bit that a vectorcall caller may set in the count.
  const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (positional > signature.params.size()) {
    too_many_positional(signature, positional);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out.slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in the same vector: with two positional
      // arguments, the first keyword's value is args[2].
      if (!place_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[positional + static_cast<std::size_t>(k)], out)) {
        return false;
      }
    }
  }
  return check_required(signature, positional, out);
}

bool parse_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, ArgSlots& out) {
  const auto positional = static_cast<std::size_t>(args == nullptr ? 0 : PyTuple_GET_SIZE(args));
  if (positional > signature.params.size()) {
    too_many_positional(signature, positional);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out.slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its references, so the slots stay valid only while the caller keeps the
    // dict and its values alive.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!place_keyword(signature, key, value, out)) return false;
    }
  }
  return check_required(signature, positional, out);
}

void wrap_argument_error(const char* name) {
  // The pending error is taken out first, since the calls below must not run with an exception
  // set.
  PyObject* error = take_exception();
  // The type is compared exactly, so subclasses of TypeError also pass through unchanged.
  if (error == nullptr || Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_exception(error);
    return;
  }
  PyObject* text = PyObject_Str(error);
  const char* underlying = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  PyObject* wrapped = nullptr;
  if (underlying != nullptr) {
    PyObject* message = PyUnicode_FromFormat("argument '%s': %s", name, underlying);
    if (message != nullptr) wrapped = PyObject_CallOneArg(PyExc_TypeError, message);
    Py_XDECREF(message);
  }
  // The underlying pointer refers to memory owned by this string, so it is released only after the
  // message is built.
  Py_XDECREF(text);
  if (wrapped == nullptr) {
    // Building the new error failed; that failure is what the caller sees.
    Py_DECREF(error);
    return;
  }
  // The new error keeps the underlying error's cause, as if it had been raised in its place.
  if (PyObject* cause = PyException_GetCause(error)) PyException_SetCause(wrapped, cause);
  Py_DECREF(error);
  restore_exception(wrapped);
}

}  // namespace tryx::python
