// Argument and result conversions with the system's type-check texts.
#include "python/frame/convert.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tryx::python {
namespace {

// The qualified name of the object's type, or a stand-in when it cannot be read.
std::string type_qualname(PyObject* object) {
  std::string name = "<failed to extract type name>";
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname, &size)) name.assign(text, static_cast<std::size_t>(size));
  }
  Py_XDECREF(qualname);
  // The lookup or the encoding may have left an error. It is dropped here because the caller only
  // wants a text, usually for an error of its own.
  PyErr_Clear();
  return name;
}

// Whether the text attribute of the type equals one of the texts.
bool type_attribute_is(PyObject* type, const char* attribute, std::initializer_list<std::string_view> texts) {
  // A missing attribute, one that is not a str and one that cannot be encoded all count as no
  // match, with the error cleared below.
  PyObject* value = PyObject_GetAttrString(type, attribute);
  bool match = false;
  if (value != nullptr && PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(value, &size)) {
      for (std::string_view candidate : texts) match = match || candidate == std::string_view(text, size);
    }
  }
  Py_XDECREF(value);
  PyErr_Clear();
  return match;
}

// NumPy's boolean scalars: a type named "bool_" or "bool" from the module "numpy".
bool is_numpy_bool(PyObject* object) {
  // Recognises the type by its texts, so NumPy is neither imported nor linked. The module is
  // compared first, which spares other types the second lookup.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  return type_attribute_is(type, "__module__", {"numpy"}) && type_attribute_is(type, "__name__", {"bool_", "bool"});
}

}  // namespace

// For target "bool", an int gives "'int' object is not an instance of 'bool'", while None or a
// null pointer gives "'None' is not an instance of 'bool'".
std::string type_check_message(PyObject* object, std::string_view target) {
  std::string message;
  if (object == nullptr || object == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    message = "'" + type_qualname(object) + "' object is not an instance of '";
  }
  message.append(target);
  message += "'";
  return message;
}

void raise_type_check(PyObject* object, std::string_view target) {
  PyErr_SetString(PyExc_TypeError, type_check_message(object, target).c_str());
}

bool FromPy<std::string_view>::convert(PyObject* object, std::string_view& out) {
  if (object == nullptr || !PyUnicode_Check(object)) {
    raise_type_check(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The bytes belong to the str object, which caches its UTF-8 form, so the view is valid only
  // while that object lives. A str with lone surrogates cannot be encoded: the result is null and
  // the encoding error stays pending.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool FromPy<std::string>::convert(PyObject* object, std::string& out) {
  std::string_view text;
  if (!FromPy<std::string_view>::convert(object, text)) return false;
  // Copies the bytes, so unlike the view the result may outlive the Python object.
  out.assign(text);
  return true;
}

bool FromPy<std::uint32_t>::convert(PyObject* object, std::uint32_t& out) {
  // A null argument is converted as None, so it fails with the interpreter's ordinary TypeError.
  if (object == nullptr) object = Py_None;
  long long value = PyLong_AsLongLong(object);
  // -1 is both a possible value and the error marker, so the pending error decides. A genuine -1
  // goes on to the range check and gets the OverflowError there; 4294967295 passes and 4294967296
  // does not.
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool FromPy<std::uint64_t>::convert(PyObject* object, std::uint64_t& out) {
  if (object == nullptr) object = Py_None;
  // PyLong_AsUnsignedLongLong accepts int objects only, so objects with __index__ are turned into
  // an int first; a float fails here with TypeError.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The marker has the same bits as 2^64 - 1, which is a valid input, so only a pending error
  // means failure. Negative and larger numbers arrive here with an OverflowError set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

float to_single_precision(double value) noexcept {
  // Halfway between FLT_MAX and the next power of two: from here on rounding gives infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  // C++ does not define the cast for finite values outside float's range, so overflow is settled
  // by hand: 1e39 gives infinity and -1e39 minus infinity. 3.4028235e38 lies above FLT_MAX but
  // below the limit, so it reaches the cast and rounds back to FLT_MAX. Infinities and NaN go
  // straight to the cast.
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

bool FromPy<float>::convert(PyObject* object, float& out) {
  if (object == nullptr) object = Py_None;
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = to_single_precision(value);
  return true;
}

bool FromPy<bool>::convert(PyObject* object, bool& out) {
  // True and False are single objects, so identity is enough. Truthiness is not consulted: 1, 0 or
  // an empty list ends in the type error below.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (object != nullptr && is_numpy_bool(object)) {
    // Looked up on the type, as the interpreter does for special methods, so the result is unbound
    // and the object is passed explicitly in the call.
    PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__bool__");
    if (method == nullptr) {
      PyErr_Clear();
      PyObject* name = PyType_GetName(Py_TYPE(object));
      if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", name);
        Py_DECREF(name);
      }
      return false;
    }
    PyObject* result = PyObject_CallOneArg(method, object);
    Py_DECREF(method);
    if (result == nullptr) return false;
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_type_check(object, "bool");
  return false;
}

bool FromPy<std::vector<std::string>>::convert(PyObject* object, std::vector<std::string>& out) {
  // A str is itself a sequence of str: without this check "abc" would be taken as "a", "b", "c".
  if (object != nullptr && PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of str");
    return false;
  }
  if (object == nullptr || !PySequence_Check(object)) {
    raise_type_check(object, "Sequence");
    return false;
  }
  std::vector<std::string> texts;
  Py_ssize_t length = PySequence_Size(object);
  // The length only sizes the reservation. If it cannot be had, the error is dropped and the
  // iteration alone decides the outcome.
  if (length < 0) {
    PyErr_Clear();
  } else {
    texts.reserve(static_cast<std::size_t>(length));
  }
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return false;
  while (PyObject* item = PyIter_Next(iterator)) {
    std::string text;
    bool ok = FromPy<std::string>::convert(item, text);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
    texts.push_back(std::move(text));
  }
  Py_DECREF(iterator);
  // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
  // `out` is assigned only after this, and a failed conversion leaves it untouched.
  if (PyErr_Occurred()) return false;
  out = std::move(texts);
  return true;
}

bool FromPy<std::map<std::string, std::string>>::convert(PyObject* object, std::map<std::string, std::string>& out) {
  if (object == nullptr || !PyDict_Check(object)) {
    raise_type_check(object, "dict");
    return false;
  }
  std::map<std::string, std::string> entries;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Key and value are borrowed references, so nothing is released here, not even on the early
  // return.
  while (PyDict_Next(object, &position, &key, &value)) {
    std::string key_text;
    std::string value_text;
    if (!FromPy<std::string>::convert(key, key_text) || !FromPy<std::string>::convert(value, value_text)) return false;
    entries.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  out = std::move(entries);
  return true;
}

namespace {

// Copies `n` bytes from `in` to `out` while checking that they are all ASCII (64 bytes a round, wider than the
// interpreter's own decoder, about as fast as a plain copy); false at the first round that is not, with `out`
// partly written.
bool copy_if_ascii(const char* in, std::size_t n, char* out) noexcept {
  // The loops share this index, each going on where the last stopped. With SSE2 and n = 100, the
  // first takes bytes 0 to 63, the word loop 64 to 95 and the tail 96 to 99.
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    // A byte is ASCII when its top bit is clear. Or-ing the four blocks keeps any top bit that is
    // set, so one test covers 64 bytes, before any of them is stored.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    // Going through memcpy lets the input have any alignment.
    std::memcpy(w, in + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) return false;
    std::memcpy(out + i, w, sizeof w);
  }
  unsigned char high = 0;
  // At most 31 bytes remain, so they are copied without a branch per byte and their top bits are
  // judged once at the end.
  for (; i < n; ++i) {
    high |= static_cast<unsigned char>(in[i]);
    out[i] = in[i];
  }
  return (high & 0x80) == 0;
}

}  // namespace

PyObject* str_from_utf8(std::string_view text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (size > 0) {
    // The maximum character 127 makes a compact ASCII string, one byte per character, which the
    // copy can fill directly. Such an object must hold nothing but ASCII, so it is returned only
    // if the whole copy succeeds.
    PyObject* str = PyUnicode_New(size, 127);
    if (str == nullptr) return nullptr;
    if (copy_if_ascii(text.data(), text.size(), reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)))) return str;
    Py_DECREF(str);
  }
  // Reached for empty text and for text with a non-ASCII byte, which is decoded again from its
  // start. Decoding is strict: malformed UTF-8 returns null with UnicodeDecodeError set.
  return PyUnicode_DecodeUTF8(text.data(), size, nullptr);
}

PyObject* ToPy<std::string>::convert(std::string_view text) {
  // Unlike str_from_utf8, malformed bytes do not fail but become U+FFFD: the bytes 61 FF 62 give
  // "a", U+FFFD, "b".
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* ToPy<std::vector<std::string>>::convert(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = ToPy<std::string>::convert(texts[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // Hands the item's reference over to the list, so it is not released here. Slots not yet
    // filled are null, which the list tolerates when it is dropped after a failure.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* ToPy<std::map<std::string, std::string>>::convert(const std::map<std::string, std::string>& entries) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : entries) {
    PyObject* key_object = ToPy<std::string>::convert(key);
    PyObject* value_object = key_object ? ToPy<std::string>::convert(value) : nullptr;
    // PyDict_SetItem takes references of its own, so both objects are released below whether or
    // not it succeeded. A failed conversion also yields -1 and shares that cleanup.
    int status = value_object ? PyDict_SetItem(dict, key_object, value_object) : -1;
    Py_XDECREF(key_object);
    Py_XDECREF(value_object);
    if (status < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

}  // namespace tryx::python
