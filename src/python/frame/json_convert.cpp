// The conversions between JSON values and Python objects.
#include "python/frame/json_convert.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "common/json_tree.hpp"
#include "python/frame/entry.hpp"

namespace tryx::python {
namespace {

// Holds one level of the interpreter's recursion budget for the life of a nested conversion.
class RecursionLevel {
 public:
  // Py_EnterRecursiveCall returns nonzero with RecursionError already set when the budget is used
  // up. That level was not counted, so the destructor gives back only a level that was really
  // taken.
  explicit RecursionLevel(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionLevel() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Bytes that are not valid UTF-8 become U+FFFD instead of failing the conversion: a lone 0xFF byte
// arrives in Python as one replacement character.
PyObject* string_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Sets the exception and returns false on every path, so a caller can return its result directly.
// If reading the type's name fails, that error stands in place of the ValueError.
bool unsupported(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  if (name == nullptr) return false;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "type name is not a str");
    Py_DECREF(name);
    return false;
  }
  // The text points into a buffer owned by the name object, so the message is built before the
  // reference is dropped.
  std::string message = std::string("Unsupported Python value for JSON conversion: '") + text + "'";
  Py_DECREF(name);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// The two forms a Python value is read into: a JsonValue (ints in the signed 64-bit range), and the ordered tree,
// whose numbers keep their text (ints of any size, written with their digits). One walk serves both, so that
// they accept the same values and fail alike.
void set_null(JsonValue& out) { out = nullptr; }
void set_null(JsonNode& out) { out = JsonNode{}; }
void set_bool(JsonValue& out, bool value) { out = value; }
void set_bool(JsonNode& out, bool value) {
  out = JsonNode{};
  out.kind = JsonNode::Kind::Bool;
  out.boolean = value;
}
void set_float(JsonValue& out, double value) { out = value; }
// The node carries both the double and its JSON text; the text comes from the JsonValue form of
// the same number.
void set_float(JsonNode& out, double value) {
  out = JsonNode{};
  out.kind = JsonNode::Kind::Float;
  out.float_value = value;
  out.text = to_json_text(JsonValue(value));
}
void set_string(JsonValue& out, std::string text) { out = std::move(text); }
void set_string(JsonNode& out, std::string text) {
  out = JsonNode{};
  out.kind = JsonNode::Kind::String;
  out.text = std::move(text);
}

// An int outside the signed 64-bit range fails here with OverflowError: 9223372036854775807
// passes, 9223372036854775808 does not, although the unsigned form could hold it. Since -1 is also
// a legitimate value, only a pending exception tells the error apart.
bool set_int(PyObject* object, JsonValue& out) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  if (value >= 0) {
    out = static_cast<std::uint64_t>(value);
  } else {
    out = static_cast<std::int64_t>(value);
  }
  return true;
}

bool set_int(PyObject* object, JsonNode& out) {
  out = JsonNode{};
  int overflow = 0;
  // Out of range is reported through overflow (1 or -1) with no exception set. For 2**63 the value
  // is -1 and overflow is 1, so the error test passes it on to the digits path below.
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    if (value >= 0) {
      out.kind = JsonNode::Kind::Unsigned;
      out.unsigned_value = static_cast<std::uint64_t>(value);
    } else {
      out.kind = JsonNode::Kind::Negative;
      out.negative_value = value;
    }
    return true;
  }
  // Beyond 64 bits: written with its digits, the way json.loads reads it back. int's own repr, never a subclass's.
  PyRef digits = PyRef::steal(PyLong_Type.tp_repr(object));
  // The repr can fail for a very long int as well, with ValueError, where the interpreter limits
  // the digits of int-to-str conversion.
  if (!digits) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(digits.get(), &size);
  if (text == nullptr) return false;
  // No integer field can hold the number, so it takes the Float kind: text keeps the exact digits
  // and float_value is only the nearest double.
  out.kind = JsonNode::Kind::Float;
  out.text.assign(text, static_cast<std::size_t>(size));
  out.float_value = PyLong_AsDouble(object);
  if (out.float_value == -1.0 && PyErr_Occurred()) {
    // Beyond a double's range, as the tree reads such a number.
    PyErr_Clear();
    // The sign of the overflow picks the infinity: 10**400 gives HUGE_VAL and -10**400 gives
    // -HUGE_VAL, while text still has every digit.
    out.float_value = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
  }
  return true;
}

void set_array(JsonValue& out, std::size_t size) {
  out = JsonValue::array();
  out.get_ref<JsonValue::array_t&>().reserve(size);
}
void set_array(JsonNode& out, std::size_t size) {
  out = JsonNode{};
  out.kind = JsonNode::Kind::Array;
  out.items.reserve(size);
}
void append(JsonValue& array, JsonValue item) { array.push_back(std::move(item)); }
void append(JsonNode& array, JsonNode item) { array.items.push_back(std::move(item)); }

void set_object(JsonValue& out) { out = JsonValue::object(); }
void set_object(JsonNode& out) {
  out = JsonNode{};
  out.kind = JsonNode::Kind::Object;
}
// Keys end up sorted either way: the JsonValue keeps them so, the tree is written so.
void add_member(JsonValue& object, std::string key, JsonValue value) { object[std::move(key)] = std::move(value); }
void add_member(JsonNode& object, std::string key, JsonNode value) {
  object.members.emplace_back(std::move(key), std::move(value));
}

template <class Node>
bool py_to_json(PyObject* object, Node& out);

// Needs a list or tuple, because the size and item macros check nothing. The items gather in a
// local array, so a failure part way leaves out as it was.
template <class Node>
bool sequence_to_json(PyObject* sequence, Node& out) {
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  Node array;
  set_array(array, static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
    Node converted;
    // The item is a borrowed reference; holding one of our own keeps it alive through the nested
    // conversion, whatever happens to the sequence.
    Py_INCREF(item);
    const bool ok = py_to_json(item, converted);
    Py_DECREF(item);
    if (!ok) return false;
    append(array, std::move(converted));
  }
  out = std::move(array);
  return true;
}

// Tests run from scalars to containers, and only containers take a recursion level: {"a": [1,
// None]} uses two, one for the dict and one for the list inside it. Subclasses of the accepted
// types are read as their base type.
template <class Node>
bool py_to_json(PyObject* object, Node& out) {
  if (object == Py_None) {
    set_null(out);
    return true;
  }
  // Must come before the int test: bool is a subclass of int, and True would otherwise be written
  // as 1.
  if (PyBool_Check(object)) {
    set_bool(out, object == Py_True);
    return true;
  }
  if (PyLong_Check(object)) return set_int(object, out);
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AS_DOUBLE(object);
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(value)) {
      PyErr_SetString(PyExc_ValueError, "Float must be a finite number for JSON conversion");
      return false;
    }
    set_float(out, value);
    return true;
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    set_string(out, std::string(text, static_cast<std::size_t>(size)));
    return true;
  }
  if (PyDict_Check(object)) {
    // A dict that contains itself ends in RecursionError here rather than exhausting the native
    // stack.
    RecursionLevel level(" while converting a Python value to JSON");
    if (!level.entered()) return false;
    Node result;
    set_object(result);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next must not go on over a dict that changed size, so the starting size is compared
    // after each member.
    const Py_ssize_t size = PyDict_Size(object);
    while (PyDict_Next(object, &position, &key, &value)) {
      // Keys are not turned into strings as json.dumps does: {1: "a"} is refused.
      if (!PyUnicode_Check(key)) {
        raise_type_check(key, "str");
        return false;
      }
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
      if (key_text == nullptr) return false;
      Node converted;
      Py_INCREF(value);
      const bool ok = py_to_json(value, converted);
      Py_DECREF(value);
      if (!ok) return false;
      add_member(result, std::string(key_text, static_cast<std::size_t>(key_size)), std::move(converted));
      if (PyDict_Size(object) != size) {
        // Only another thread (on an interpreter without the global lock) can do this.
        raise_fault("dictionary changed size during JSON conversion");
        return false;
      }
    }
    out = std::move(result);
    return true;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    RecursionLevel level(" while converting a Python value to JSON");
    if (!level.entered()) return false;
    // For a list or tuple this returns the same object with a new reference, not a copy.
    PyObject* sequence = PySequence_Fast(object, "expected a list or tuple");
    if (sequence == nullptr) return false;
    const bool ok = sequence_to_json(sequence, out);
    Py_DECREF(sequence);
    return ok;
  }
  return unsupported(object);
}

}  // namespace

// Returns a new reference, or null with a Python exception set. Containers recurse, and a failure
// inside one drops the partly built container.
PyObject* json_value_to_py(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return Py_NewRef(Py_None);
    case JsonValue::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case JsonValue::value_t::number_unsigned:
      // Covers the whole unsigned range, so 18446744073709551615 stays positive.
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case JsonValue::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case JsonValue::value_t::string:
      return string_to_py(value.get_ref<const std::string&>());
    case JsonValue::value_t::binary:
      break;
    case JsonValue::value_t::array: {
      RecursionLevel level(" while converting a JSON value to Python");
      if (!level.entered()) return nullptr;
      const auto& items = value.get_ref<const JsonValue::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = json_value_to_py(items[i]);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        // Steals the item's reference, so it is not released here. Slots not yet filled are null,
        // which lets the list be dropped safely on a failure above.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case JsonValue::value_t::object: {
      RecursionLevel level(" while converting a JSON value to Python");
      if (!level.entered()) return nullptr;
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>()) {
        PyObject* converted = json_value_to_py(member);
        PyObject* key_object = converted != nullptr ? string_to_py(key) : nullptr;
        // The dict takes references of its own, so both of ours are released whether or not this
        // succeeds. Distinct keys that decode to the same text after replacement share one entry,
        // and the later value wins.
        const int status = key_object != nullptr ? PyDict_SetItem(dict, key_object, converted) : -1;
        Py_XDECREF(key_object);
        Py_XDECREF(converted);
        if (status < 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
  }
  PyErr_SetString(PyExc_ValueError, "binary JSON values have no Python form");
  return nullptr;
}

bool py_to_json_value(PyObject* object, JsonValue& out) { return py_to_json<JsonValue>(object, out); }

// Goes through the tree rather than a JsonValue so that ints beyond 64 bits keep their digits:
// 2**70 is written as 1180591620717411303424. On failure out is untouched.
bool py_to_json_text(PyObject* object, std::string& out) {
  JsonNode tree;
  if (!py_to_json<JsonNode>(object, tree)) return false;
  out = tree.compact_text();
  return true;
}

PyObject* json_loads(std::string_view text) {
  // Looked up once, with the interpreter lock, and kept as the module's other names are.
  static PyObject* loads = nullptr;
  // A failed lookup leaves the pointer null, so the next call tries again. The reference is kept
  // for the life of the process.
  if (loads == nullptr) {
    PyObject* module = PyImport_ImportModule("json");
    if (module == nullptr) return nullptr;
    loads = PyObject_GetAttrString(module, "loads");
    Py_DECREF(module);
    if (loads == nullptr) return nullptr;
  }
  // Decodes strictly, unlike string_to_py: invalid UTF-8 raises UnicodeDecodeError before
  // json.loads is called.
  PyObject* argument = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (argument == nullptr) return nullptr;
  PyObject* value = PyObject_CallOneArg(loads, argument);
  Py_DECREF(argument);
  return value;
}

PyObject* raise_json_error(const JsonError& error) { return raise(core_error(error)); }

}  // namespace tryx::python
