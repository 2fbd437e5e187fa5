// The resolved future: an asyncio.Future of a loop, made done with its value.
#include "python/frame/resolved_future.hpp"

namespace tryx::python::detail {
namespace {

struct Names {
  PyObject* future_type = nullptr;    // asyncio.Future
  PyObject* set_result = nullptr;     // asyncio.Future.set_result, called with the future
  PyObject* set_exception = nullptr;  // asyncio.Future.set_exception, called with the future
  PyObject* loop_kwnames = nullptr;   // ("loop",)
};

Names names;

bool init_names() {
  if (names.loop_kwnames != nullptr) return true;
  if (names.future_type == nullptr) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) return false;
    names.future_type = PyObject_GetAttrString(asyncio, "Future");
    Py_DECREF(asyncio);
    if (names.future_type == nullptr) return false;
  }
  // Looked up on the class once, so that each future costs two calls and no attribute lookup.
  if (names.set_result == nullptr &&
      (names.set_result = PyObject_GetAttrString(names.future_type, "set_result")) == nullptr) {
    return false;
  }
  if (names.set_exception == nullptr &&
      (names.set_exception = PyObject_GetAttrString(names.future_type, "set_exception")) == nullptr) {
    return false;
  }
  names.loop_kwnames = Py_BuildValue("(s)", "loop");
  return names.loop_kwnames != nullptr;
}

}  // namespace

PyObject* new_resolved_future(PyObject* loop, PyObject* value, bool failed) {
  if (!init_names()) return nullptr;
  PyObject* args[] = {loop};
  PyObject* future = PyObject_Vectorcall(names.future_type, args, 0, names.loop_kwnames);
  if (future == nullptr) return nullptr;
  // A new future has no done-callbacks: resolving it schedules nothing on the loop.
  PyObject* call[] = {future, value};
  PyObject* done = PyObject_Vectorcall(failed ? names.set_exception : names.set_result, call, 2, nullptr);
  if (done == nullptr) {
    Py_DECREF(future);
    return nullptr;
  }
  Py_DECREF(done);
  return future;
}

}  // namespace tryx::python::detail
