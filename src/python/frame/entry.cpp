// The entry guard and the fault exception.
#include "python/frame/entry.hpp"

#include <unistd.h>

#include <atomic>

#include "python/frame/py_ref.hpp"

namespace tryx::python {
namespace {

// Counts nested calls from Python per thread and carries exceptions between the interpreter and
// owned objects. EntryScope raises the count, then applies deferred releases; its destructor
// lowers it. A reference from take_exception is consumed by restore_exception. raise_fault gets
// its class from fault_exception_type, which creates it on first use.
thread_local int depth = 0;
constexpr std::string_view kGenericFault = "internal fault in tryx_native";

}  // namespace

PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  // A fetched value may be null or not yet an instance. Normalising makes it one, which can then
  // carry the traceback on its own.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_exception(PyObject* exception) noexcept {
  if (exception == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
#endif
}

int entry_depth() noexcept { return depth; }

void hold_thread_ended_by_interpreter() noexcept {
  for (;;) ::pause();
}

EntryScope::EntryScope() noexcept {
  ++depth;
  // The count is already raised, so entry_depth() is nonzero while these releases run.
  apply_deferred_releases();
}

EntryScope::~EntryScope() { --depth; }

PyObject* fault_exception_type() {
  // Made once and kept for the process; a thread that loses the race drops its own copy.
  static std::atomic<PyObject*> type{nullptr};
  if (PyObject* existing = type.load(std::memory_order_acquire)) return existing;
  PyObject* made = PyErr_NewExceptionWithDoc("tryx_native.InternalFault",
                                             "An internal fault of the native module; the call could not complete.",
                                             PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  // When another thread stored its class first, the failed exchange writes that pointer into
  // expected. Callers get a borrowed reference either way.
  if (!type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

void raise_fault(std::string_view message) {
  PyObject* type = fault_exception_type();
  if (type == nullptr) return;
  if (message.empty()) message = kGenericFault;
  // With "replace", bytes that are not UTF-8 become U+FFFD instead of raising UnicodeDecodeError
  // in place of the fault.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace tryx::python
