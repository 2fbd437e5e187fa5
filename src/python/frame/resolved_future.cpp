// The resolved future: a done future of a loop with its value, and the future protocol answered from it.
#include "python/frame/resolved_future.hpp"

#include "python/frame/entry.hpp"

namespace tryx::python::detail {
namespace {

struct Resolved {
  PyObject_HEAD
  PyObject* loop;
  PyObject* value;   // the result, or the exception when `failed`
  bool failed;
  bool retrieved;    // the exception reached the program (await, result() or exception())
  bool blocking;     // _asyncio_future_blocking: kept for the protocol, never read here
};

struct Names {
  PyTypeObject* type = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* call_exception_handler = nullptr;
  PyObject* context_kwnames = nullptr;
  PyObject* invalid_state = nullptr;  // asyncio.InvalidStateError
};

Names names;

constexpr const char* kName = "ResolvedFuture";  // as asyncio names its classes in reprs and reports

Resolved* as_resolved(PyObject* self) { return reinterpret_cast<Resolved*>(self); }

// Raises the held exception (again, as asyncio does: the same object each time).
void raise_held(Resolved* self) {
  self->retrieved = true;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->value)), self->value);
}

// ---- await: the future is its own iterator and returns at the first step ----

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PySendResult resolved_send(PyObject* self, PyObject*, PyObject** out) {
  Resolved* resolved = as_resolved(self);
  if (resolved->failed) {
    raise_held(resolved);
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = Py_NewRef(resolved->value);
  return PYGEN_RETURN;
}

PyObject* resolved_next(PyObject* self) {
  Resolved* resolved = as_resolved(self);
  if (resolved->failed) {
    raise_held(resolved);
    return nullptr;
  }
  // StopIteration(value) made here: handing a tuple to PyErr_SetObject would spread it as arguments.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, resolved->value);
  if (stop == nullptr) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

// ---- the future protocol ----

PyObject* resolved_done(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyObject* resolved_cancelled(PyObject*, PyObject*) { Py_RETURN_FALSE; }

PyObject* resolved_cancel(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_FALSE; }

PyObject* resolved_result(PyObject* self, PyObject*) {
  Resolved* resolved = as_resolved(self);
  if (resolved->failed) {
    raise_held(resolved);
    return nullptr;
  }
  return Py_NewRef(resolved->value);
}

PyObject* resolved_exception(PyObject* self, PyObject*) {
  Resolved* resolved = as_resolved(self);
  if (!resolved->failed) Py_RETURN_NONE;
  resolved->retrieved = true;
  return Py_NewRef(resolved->value);
}

PyObject* resolved_get_loop(PyObject* self, PyObject*) { return Py_NewRef(as_resolved(self)->loop); }

// add_done_callback(fn, *, context=None): the future is done, so fn is scheduled at once, as asyncio does.
PyObject* resolved_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* context = Py_None;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  bool bad = nargs != 1 || nkw > 1;
  if (!bad && nkw == 1) {
    bad = PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "context") != 0;
    context = args[1];
  }
  if (bad) {
    PyErr_SetString(PyExc_TypeError, "add_done_callback() takes one callback and an optional context keyword");
    return nullptr;
  }
  PyObject* call[] = {as_resolved(self)->loop, args[0], self, context};
  PyObject* handle = PyObject_VectorcallMethod(names.call_soon, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               names.context_kwnames);
  if (handle == nullptr) return nullptr;
  Py_DECREF(handle);
  Py_RETURN_NONE;
}

// Callbacks of a done future have been scheduled already: there is never one to remove.
PyObject* resolved_remove_done_callback(PyObject*, PyObject*) { return PyLong_FromLong(0); }

PyObject* resolved_set(PyObject*, PyObject*) {
  PyErr_SetString(names.invalid_state, "invalid state");
  return nullptr;
}

PyObject* get_blocking(PyObject* self, void*) { return PyBool_FromLong(as_resolved(self)->blocking); }

int set_blocking(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  as_resolved(self)->blocking = truth != 0;
  return 0;
}

PyObject* get_log_traceback(PyObject* self, void*) {
  Resolved* resolved = as_resolved(self);
  return PyBool_FromLong(resolved->failed && !resolved->retrieved);
}

// Only False may be set, as on asyncio's futures: it marks the exception as seen.
int set_log_traceback(PyObject* self, PyObject* value, void*) {
  const int truth = value != nullptr ? PyObject_IsTrue(value) : 1;
  if (truth < 0) return -1;
  if (truth) {
    PyErr_SetString(PyExc_ValueError, "_log_traceback can only be set to False");
    return -1;
  }
  as_resolved(self)->retrieved = true;
  return 0;
}

PyObject* resolved_repr(PyObject* self) {
  Resolved* resolved = as_resolved(self);
  return PyUnicode_FromFormat("<%s finished %s=%R>", kName,
                              resolved->failed ? "exception" : "result", resolved->value);
}

// An exception no one retrieved is reported as asyncio reports it for its futures.
void resolved_finalize(PyObject* self) {
  Resolved* resolved = as_resolved(self);
  if (!resolved->failed || resolved->retrieved || resolved->loop == nullptr) return;
  resolved->retrieved = true;
  PyObject* pending = take_exception();
  PyObject* message = PyUnicode_FromFormat("%s exception was never retrieved", kName);
  PyObject* context = message != nullptr ? Py_BuildValue("{sOsOsO}", "message", message, "exception",
                                                           resolved->value, "future", self)
                                         : nullptr;
  PyObject* done = context != nullptr
                       ? PyObject_CallMethodOneArg(resolved->loop, names.call_exception_handler, context)
                       : nullptr;
  if (done == nullptr) PyErr_WriteUnraisable(self);
  Py_XDECREF(done);
  Py_XDECREF(context);
  Py_XDECREF(message);
  restore_exception(pending);
}

int resolved_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_resolved(self)->loop);
  Py_VISIT(as_resolved(self)->value);
  return 0;
}

int resolved_clear(PyObject* self) {
  Py_CLEAR(as_resolved(self)->loop);
  Py_CLEAR(as_resolved(self)->value);
  return 0;
}

void resolved_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the exception handler
  resolved_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef resolved_methods[] = {
    {"done", resolved_done, METH_NOARGS, "Always True."},
    {"cancelled", resolved_cancelled, METH_NOARGS, "Always False."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolved_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "A done future cannot be cancelled: False."},
    {"result", resolved_result, METH_NOARGS, "The result, or raise the exception."},
    {"exception", resolved_exception, METH_NOARGS, "The exception, or None."},
    {"get_loop", resolved_get_loop, METH_NOARGS, "The loop the future belongs to."},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolved_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS, "Schedule the callback with the future, at once: the future is done."},
    {"remove_done_callback", resolved_remove_done_callback, METH_O, "Nothing is pending: 0."},
    {"set_result", resolved_set, METH_O, "Raises InvalidStateError: the future is done."},
    {"set_exception", resolved_set, METH_O, "Raises InvalidStateError: the future is done."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef resolved_getset[] = {
    {"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr},
    {"_log_traceback", get_log_traceback, set_log_traceback, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot resolved_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(iter_self)},
    {Py_am_send, reinterpret_cast<void*>(resolved_send)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(resolved_next)},
    {Py_tp_repr, reinterpret_cast<void*>(resolved_repr)},
    {Py_tp_finalize, reinterpret_cast<void*>(resolved_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(resolved_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(resolved_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(resolved_dealloc)},
    {Py_tp_methods, resolved_methods},
    {Py_tp_getset, resolved_getset},
    {0, nullptr},
};

PyType_Spec resolved_spec = {"tryx_native.ResolvedFuture", sizeof(Resolved), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             resolved_slots};

bool init_names() {
  if (names.type != nullptr) return true;
  if (names.invalid_state == nullptr) {
    PyObject* exceptions = PyImport_ImportModule("asyncio.exceptions");
    if (exceptions == nullptr) return false;
    names.invalid_state = PyObject_GetAttrString(exceptions, "InvalidStateError");
    Py_DECREF(exceptions);
    if (names.invalid_state == nullptr) return false;
  }
  if (names.call_soon == nullptr && (names.call_soon = PyUnicode_InternFromString("call_soon")) == nullptr) return false;
  if (names.call_exception_handler == nullptr &&
      (names.call_exception_handler = PyUnicode_InternFromString("call_exception_handler")) == nullptr) {
    return false;
  }
  if (names.context_kwnames == nullptr && (names.context_kwnames = Py_BuildValue("(s)", "context")) == nullptr) {
    return false;
  }
  names.type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&resolved_spec));
  return names.type != nullptr;
}

}  // namespace

PyObject* new_resolved_future(PyObject* loop, PyObject* value, bool failed) {
  if (!init_names()) return nullptr;
  Resolved* resolved = PyObject_GC_New(Resolved, names.type);
  if (resolved == nullptr) return nullptr;
  resolved->loop = Py_NewRef(loop);
  resolved->value = Py_NewRef(value);
  resolved->failed = failed;
  resolved->retrieved = false;
  resolved->blocking = false;
  PyObject_GC_Track(resolved);
  return reinterpret_cast<PyObject*>(resolved);
}

}  // namespace tryx::python::detail
