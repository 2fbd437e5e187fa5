// The future of a receiving awaitable and its await iterator, which see whether the value reached the program.
#include "python/frame/returnable_future.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "logging/log.hpp"

namespace tryx::python::detail {
namespace {

struct WayBack {
  AwaitableValue value;
  UniqueFunction<void(AwaitableValue)> give_back;
};

// The fields a returnable future has beyond asyncio.Future's (zeroed by the allocator).
struct Extra {
  WayBack* way_back;  // the held way back; null when none is held
  int awaiting;       // coroutines suspended in `await` on this future
  bool given_back;
};

// The iterator that `await future` runs: asyncio's own iterator of the future, watched.
struct AwaitIterator {
  PyObject_HEAD
  PyObject* future;
  PyObject* inner;
  bool awaiting;  // counted in the future's `awaiting`
  bool finished;  // returned the value, raised, or had an exception thrown in
};

struct Types {
  PyTypeObject* base = nullptr;  // asyncio.Future
  PyTypeObject* future = nullptr;
  PyTypeObject* iterator = nullptr;
  Py_ssize_t extra_offset = 0;
  PyObject* base_result = nullptr;  // asyncio.Future.result, called with the future
  PyObject* cancelled_error = nullptr;
  PyObject* loop_kwnames = nullptr;
  PyObject* throw_name = nullptr;
  PyObject* close_name = nullptr;
};

Types types;

Extra& extra(PyObject* future) {
  return *reinterpret_cast<Extra*>(reinterpret_cast<char*>(future) + types.extra_offset);
}

// The value reached the program: the way back (and what it holds) goes.
void drop_way_back(PyObject* future) { delete std::exchange(extra(future).way_back, nullptr); }

// Sends the held value back to where it came from; nothing when none is held.
void give_back(PyObject* future) {
  std::unique_ptr<WayBack> held(std::exchange(extra(future).way_back, nullptr));
  if (!held) return;
  extra(future).given_back = true;
  try {
    if (held->give_back) held->give_back(std::move(held->value));
  } catch (const std::exception& e) {
    TRYX_ERROR("tryx::python::bridge", "a received value could not be given back: {}", e.what());
  }
}

bool raise_given_back() {
  PyErr_SetString(types.cancelled_error, "the value was given back to its receiver");
  return false;
}

// ---- The await iterator ----

void stop_awaiting(AwaitIterator* it) {
  if (!it->awaiting) return;
  it->awaiting = false;
  --extra(it->future).awaiting;
}

PySendResult iterator_send(PyObject* self, PyObject* arg, PyObject** out) {
  auto* it = reinterpret_cast<AwaitIterator*>(self);
  if (it->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited future");
    return PYGEN_ERROR;
  }
  if (extra(it->future).given_back) {
    it->finished = true;
    raise_given_back();
    return PYGEN_ERROR;
  }
  PySendResult step = PyIter_Send(it->inner, arg, out);
  if (step == PYGEN_NEXT) {
    if (!it->awaiting) {
      it->awaiting = true;
      ++extra(it->future).awaiting;
    }
    return step;
  }
  it->finished = true;
  stop_awaiting(it);
  if (step == PYGEN_RETURN) drop_way_back(it->future);
  return step;
}

// Turns a send's outcome into the iterator protocol's: the yielded object, or StopIteration with the value.
PyObject* as_iteration(PySendResult step, PyObject* out) {
  if (step == PYGEN_NEXT) return out;
  if (step == PYGEN_RETURN) {
    if (out == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
      if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
    }
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* iterator_next(PyObject* self) {
  PyObject* out = nullptr;
  PySendResult step = iterator_send(self, Py_None, &out);
  return as_iteration(step, out);
}

PyObject* iterator_send_method(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  PySendResult step = iterator_send(self, arg, &out);
  return as_iteration(step, out);
}

// An exception thrown into the awaiting coroutine (a cancellation, a time-out) or its closing: the value, when
// the future already holds it, was not delivered, so it goes back.
PyObject* forward_ending(PyObject* self, PyObject* name, PyObject* args) {
  auto* it = reinterpret_cast<AwaitIterator*>(self);
  if (!it->finished) {
    it->finished = true;
    give_back(it->future);
  }
  stop_awaiting(it);
  PyObject* method = PyObject_GetAttr(it->inner, name);
  if (method == nullptr) return nullptr;
  PyObject* result = PyObject_Call(method, args, nullptr);
  Py_DECREF(method);
  return result;
}

PyObject* iterator_throw(PyObject* self, PyObject* args) { return forward_ending(self, types.throw_name, args); }

PyObject* iterator_close(PyObject* self, PyObject*) {
  PyObject* none = PyTuple_New(0);
  if (none == nullptr) return nullptr;
  PyObject* result = forward_ending(self, types.close_name, none);
  Py_DECREF(none);
  return result;
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* it = reinterpret_cast<AwaitIterator*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(it->future);
  Py_VISIT(it->inner);
  return 0;
}

int iterator_clear(PyObject* self) {
  auto* it = reinterpret_cast<AwaitIterator*>(self);
  if (it->future != nullptr) stop_awaiting(it);
  Py_CLEAR(it->inner);
  Py_CLEAR(it->future);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  iterator_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef iterator_methods[] = {
    {"send", iterator_send_method, METH_O, nullptr},
    {"throw", iterator_throw, METH_VARARGS, nullptr},
    {"close", iterator_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_am_send, reinterpret_cast<void*>(iterator_send)},
    {Py_tp_methods, iterator_methods},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"tryx_native._ReceiveFutureIterator", sizeof(AwaitIterator), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

// ---- The future ----

PyObject* future_await(PyObject* self) {
  PyObject* inner = types.base->tp_as_async->am_await(self);
  if (inner == nullptr) return nullptr;
  auto* it = PyObject_GC_New(AwaitIterator, types.iterator);
  if (it == nullptr) {
    Py_DECREF(inner);
    return nullptr;
  }
  it->future = Py_NewRef(self);
  it->inner = inner;
  it->awaiting = false;
  it->finished = false;
  PyObject_GC_Track(it);
  return reinterpret_cast<PyObject*>(it);
}

// result() of a value that no coroutine awaits (a callback of gather or wait, a direct call) takes it. Called
// while a coroutine awaits it (the waking task reads the result first), the coroutine decides.
PyObject* future_result(PyObject* self, PyObject*) {
  if (extra(self).given_back) {
    raise_given_back();
    return nullptr;
  }
  PyObject* value = PyObject_CallOneArg(types.base_result, self);
  if (value != nullptr && extra(self).awaiting == 0) drop_way_back(self);
  return value;
}

// A future released with its value never read gives it back.
void future_finalize(PyObject* self) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  give_back(self);
  if (types.base->tp_finalize != nullptr) types.base->tp_finalize(self);
  PyErr_Restore(type, value, traceback);
}

void future_dealloc(PyObject* self) {
  // asyncio's own deallocation runs the finalizer only for the exact Future class.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  types.base->tp_dealloc(self);
}

PyMethodDef future_methods[] = {
    {"result", future_result, METH_NOARGS, "Return the result this future represents."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(future_finalize)},
    {Py_am_await, reinterpret_cast<void*>(future_await)},
    {Py_tp_methods, future_methods},
    {0, nullptr},
};

bool init_types() {
  if (types.future != nullptr) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return false;
  PyObject* base = PyObject_GetAttrString(asyncio, "Future");
  types.cancelled_error = PyObject_GetAttrString(asyncio, "CancelledError");
  Py_DECREF(asyncio);
  if (base == nullptr || types.cancelled_error == nullptr) return false;
  if (!PyType_Check(base) || reinterpret_cast<PyTypeObject*>(base)->tp_as_async == nullptr ||
      reinterpret_cast<PyTypeObject*>(base)->tp_as_async->am_await == nullptr) {
    Py_DECREF(base);
    PyErr_SetString(PyExc_TypeError, "asyncio.Future is not the native future type");
    return false;
  }
  types.base = reinterpret_cast<PyTypeObject*>(base);
  types.base_result = PyObject_GetAttrString(base, "result");
  types.loop_kwnames = Py_BuildValue("(s)", "loop");
  types.throw_name = PyUnicode_InternFromString("throw");
  types.close_name = PyUnicode_InternFromString("close");
  if (types.base_result == nullptr || types.loop_kwnames == nullptr || types.throw_name == nullptr ||
      types.close_name == nullptr) {
    return false;
  }
  constexpr Py_ssize_t align = alignof(Extra);
  types.extra_offset = (types.base->tp_basicsize + align - 1) / align * align;
  static PyType_Spec future_spec = {"tryx_native._ReceiveFuture", 0, 0, Py_TPFLAGS_DEFAULT, future_slots};
  future_spec.basicsize = static_cast<int>(types.extra_offset + static_cast<Py_ssize_t>(sizeof(Extra)));
  types.iterator = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
  if (types.iterator == nullptr) return false;
  types.future = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&future_spec, base));
  return types.future != nullptr;
}

}  // namespace

PyObject* new_returnable_future(PyObject* loop) {
  if (!init_types()) return nullptr;
  PyObject* args[] = {loop};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.future), args, 0, types.loop_kwnames);
}

bool is_returnable_future(PyObject* future) noexcept {
  return types.future != nullptr && Py_IS_TYPE(future, types.future);
}

void hold_way_back(PyObject* future, AwaitableValue value, UniqueFunction<void(AwaitableValue)> give_back) {
  if (!is_returnable_future(future)) return;
  delete std::exchange(extra(future).way_back, new WayBack{std::move(value), std::move(give_back)});
}

}  // namespace tryx::python::detail
