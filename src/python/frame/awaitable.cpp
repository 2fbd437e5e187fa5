// The awaitable bridge: futures on the caller's loop, work on the shared runtime, each finished work resolved on
// its loop (through the loop's completion queue, loop_queue.cpp).
#include "python/frame/awaitable.hpp"

#include <atomic>
#include <exception>
#include <new>

#include "common/runtime.hpp"
#include "logging/log.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/loop_queue.hpp"
#include "python/frame/resolved_future.hpp"
#include "python/frame/returnable_future.hpp"

namespace tryx::python {

namespace detail {

// One awaitable in flight. The future reference is taken (under the interpreter lock) by the completion step;
// the rest dies with the last holder: the task's completion function, the done-callback or the queue.
struct Bridge {
  PyRef future;
  AwaitableContext context;
  std::shared_ptr<LoopQueue> queue;
  Outcome outcome;
  // Set on the worker when the work failed with an internal fault; `out_of_memory` when that fault was
  // memory running out.
  bool fault = false;
  bool out_of_memory = false;
  // Written on the loop's thread before spawn_awaitable returns; read there by the done-callback.
  TaskHandle task;
};

}  // namespace detail

namespace {

using detail::Bridge;
using detail::LoopQueue;

constexpr const char* task_failed_message = "The background task failed";

// Interpreter objects the bridge uses on every call, made once.
struct Names {
  PyObject* get_running_loop = nullptr;
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyTypeObject* done_callback_type = nullptr;
  PyObject* task_failed = nullptr;
  bool ready = false;
};

Names names;

// Asks future.cancelled(); an error is reported as unraisable and counts as no.
bool future_cancelled(PyObject* future) {
  PyObject* answer = PyObject_CallMethodNoArgs(future, names.cancelled);
  if (answer == nullptr) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  bool yes = answer == Py_True;
  Py_DECREF(answer);
  return yes;
}

// What a weak reference points to (a new reference), or nullptr once it is gone.
PyObject* referent(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* object = nullptr;
  if (PyWeakref_GetRef(weak, &object) < 0) PyErr_Clear();
  return object;
#else
  PyObject* object = PyWeakref_GetObject(weak);
  return object == nullptr || object == Py_None ? nullptr : Py_NewRef(object);
#endif
}

// ---- The done-callback: a small callable object holding the bridge until the future is done. ----

struct DoneCallback {
  PyObject_HEAD
  std::shared_ptr<Bridge>* bridge;
};

PyObject* done_callback_call(PyObject* self, PyObject* args, PyObject*) {
  auto* callback = reinterpret_cast<DoneCallback*>(self);
  if (callback->bridge == nullptr) Py_RETURN_NONE;
  std::shared_ptr<Bridge> bridge = std::move(*callback->bridge);
  delete callback->bridge;
  callback->bridge = nullptr;
  PyObject* future = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (future != nullptr && future_cancelled(future)) {
    detail::mark_cancelled(bridge->context);
    bridge->task.cancel();
  }
  Py_RETURN_NONE;
}

void done_callback_dealloc(PyObject* self) {
  auto* callback = reinterpret_cast<DoneCallback*>(self);
  delete callback->bridge;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot done_callback_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(done_callback_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(done_callback_dealloc)},
    {0, nullptr},
};

PyType_Spec done_callback_spec = {
    "tryx_native._AwaitableDoneCallback", sizeof(DoneCallback), 0, Py_TPFLAGS_DEFAULT, done_callback_slots,
};

bool init_names() {
  if (names.ready) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return false;
  names.get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (names.get_running_loop == nullptr) return false;
  auto intern = [](PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
  };
  if (!intern(names.create_future, "create_future") || !intern(names.add_done_callback, "add_done_callback") ||
      !intern(names.cancelled, "cancelled") || !intern(names.done, "done") ||
      !intern(names.set_result, "set_result") || !intern(names.set_exception, "set_exception")) {
    return false;
  }
  if (names.done_callback_type == nullptr) {
    names.done_callback_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&done_callback_spec));
  }
  if (names.done_callback_type == nullptr) return false;
  names.ready = task_failed_exception_type() != nullptr;
  return names.ready;
}

// ---- The completion, on the loop's own thread. ----

// The object a finished work resolves to, as (new reference, is_error).
std::pair<PyObject*, bool> outcome_object(Bridge& bridge) {
  auto failed = [&bridge] {
    PyObject* exception = bridge.out_of_memory ? PyObject_CallNoArgs(PyExc_MemoryError)
                                               : PyObject_CallFunction(names.task_failed, "s", task_failed_message);
    return std::pair{exception != nullptr ? exception : take_exception(), true};
  };
  if (bridge.fault || !bridge.outcome.result) return failed();
  AwaitableResult& outcome = *bridge.outcome.result;
  if (!outcome) {
    PyObject* exception = exception_object(outcome.error());
    return {exception != nullptr ? exception : take_exception(), true};
  }
  PyObject* object = std::visit(
      [](auto& value) -> PyObject* {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, Nothing>) {
          return PyTuple_New(0);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return str_from_utf8(value);
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          if (!value) Py_RETURN_NONE;
          return str_from_utf8(*value);
        } else if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(value);
        } else if constexpr (std::is_same_v<V, PyRef>) {
          return value.new_reference();
        } else {
          if (!value) return nullptr;
          return value();
        }
      },
      outcome.value());
  if (object != nullptr) return {object, false};
  if (PyErr_Occurred()) return {take_exception(), true};
  TRYX_ERROR("tryx::python::bridge", "an awaitable's result builder returned no object and no exception");
  return failed();
}

// A value that its future did not take goes back through the work's give_back, if it has one.
void give_back(Bridge& bridge) {
  auto give = std::move(bridge.outcome.give_back);
  if (!give) return;
  if (bridge.fault || !bridge.outcome.result || !*bridge.outcome.result) return;
  give(std::move(bridge.outcome.result->value()));
}

// Hands a finished awaitable to its loop's queue.
void enqueue(std::shared_ptr<Bridge> bridge) {
  std::shared_ptr<LoopQueue> queue = bridge->queue;
  detail::enqueue_completion(std::move(queue), std::move(bridge));
}

}  // namespace

struct AwaitableCompletion::State {
  explicit State(std::shared_ptr<detail::Bridge> b) : bridge(std::move(b)) {}
  ~State() {
    if (completed.exchange(true)) return;
    bridge->fault = true;
    enqueue(std::move(bridge));
  }
  std::shared_ptr<detail::Bridge> bridge;
  std::atomic<bool> completed{false};
};

void AwaitableCompletion::operator()(AwaitableResult result) const {
  if (!state_ || state_->completed.exchange(true)) return;
  state_->bridge->outcome.result.emplace(std::move(result));
  enqueue(state_->bridge);
}

AwaitableContext::AwaitableContext(PyRef loop, PyRef context, PyRef future_weak)
    : refs_(std::make_shared<const Refs>(std::move(loop), std::move(context), std::move(future_weak))) {}

bool AwaitableContext::cancelled_by_now() const {
  if (cancelled()) return true;
  if (!refs_ || !refs_->future_weak) return false;
  PyRef future = PyRef::steal(referent(refs_->future_weak.get()));
  return future && future_cancelled(future.get());
}

void detail::mark_cancelled(const AwaitableContext& context) noexcept {
  if (context.refs_) context.refs_->cancelled.store(true, std::memory_order_release);
}

PyObject* task_failed_exception_type() {
  if (names.task_failed == nullptr) {
    names.task_failed = PyErr_NewExceptionWithDoc(
        "tryx_native.BackgroundTaskError", "Raised by an awaitable whose background task failed.", PyExc_Exception,
        nullptr);
  }
  return names.task_failed;
}

namespace detail {

// Resolves one future unless it is done (cancelled) already; then its value is given back. An error is reported
// as unraisable. What the outcome holds goes at the end, once the value is on the future or given back.
void complete_on_loop(Bridge& bridge) {
  auto hold = std::move(bridge.outcome.hold);
  PyRef future = std::move(bridge.future);
  if (!future) return;
  PyObject* done = PyObject_CallMethodNoArgs(future.get(), names.done);
  if (done == nullptr) {
    PyErr_WriteUnraisable(future.get());
    return;
  }
  const bool already_done = done == Py_True;
  Py_DECREF(done);
  if (already_done || bridge.context.cancelled()) {
    give_back(bridge);
    return;
  }
  auto [object, is_error] = outcome_object(bridge);
  if (object == nullptr) {
    PyErr_WriteUnraisable(future.get());
    return;
  }
  PyObject* set = PyObject_CallMethodOneArg(future.get(), is_error ? names.set_exception : names.set_result, object);
  Py_DECREF(object);
  if (set == nullptr) {
    PyErr_WriteUnraisable(future.get());
    return;
  }
  Py_DECREF(set);
  // The value is the program's only once it was read: until then the future keeps its way back.
  if (!is_error && bridge.outcome.give_back) {
    detail::hold_way_back(future.get(), std::move(bridge.outcome.result->value()), std::move(bridge.outcome.give_back));
  }
}

bool prepare_awaitable(PreparedAwaitable& prepared, bool returnable, bool for_callback, bool work_takes_context) {
  if (!init_names()) return false;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(names.get_running_loop));
  if (!loop) return false;
  PyRef context;
  if (!for_callback) {
    context = PyRef::steal(PyContext_CopyCurrent());
    if (!context) return false;
  }
  // The runtime starts with the first awaitable that has a loop to complete on.
  try {
    shared_runtime();
  } catch (const std::exception& e) {
    raise_fault(std::string("failed to start the async runtime: ") + e.what());
    return false;
  }
  watch_interpreter_shutdown();
  PyRef future = PyRef::steal(returnable ? new_returnable_future(loop.get())
                                         : PyObject_CallMethodNoArgs(loop.get(), names.create_future));
  if (!future) return false;

  auto bridge = std::make_shared<Bridge>();
  // A cancelled callback's future is done when its completion drains, and is then left as it is.
  if (!for_callback) {
    PyRef callback = PyRef::steal(PyType_GenericAlloc(names.done_callback_type, 0));
    if (!callback) return false;
    reinterpret_cast<DoneCallback*>(callback.get())->bridge = new std::shared_ptr<Bridge>(bridge);
    PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future.get(), names.add_done_callback, callback.get()));
    if (!added) return false;
  }

  bridge->queue = queue_of(loop.get());
  if (!bridge->queue) return false;
  // Work that takes the context may ask the future whether it was cancelled (AwaitableContext::cancelled_by_now); a
  // weak reference, as the future holds the bridge through its done-callback.
  PyRef future_weak;
  if (!for_callback && work_takes_context) {
    future_weak = PyRef::steal(PyWeakref_NewRef(future.get(), nullptr));
    if (!future_weak) PyErr_Clear();
  }
  bridge->future = std::move(future);
  bridge->context = AwaitableContext(std::move(loop), std::move(context), std::move(future_weak));
  prepared.context = bridge->context;
  prepared.outcome = &bridge->outcome;
  prepared.bridge = std::move(bridge);
  return true;
}

PyObject* launch_awaitable(PreparedAwaitable& prepared, asio::awaitable<void> work, asio::any_io_executor executor) {
  std::shared_ptr<Bridge> bridge = prepared.bridge;
  PyObject* future = bridge->future.new_reference();
  if (!executor) executor = shared_runtime().workers();
  bridge->task = spawn_cancellable(std::move(executor), std::move(work), [bridge](std::exception_ptr error) {
    if (error && !(bridge->context.cancelled() && tryx::detail::is_cancellation(error))) {
      bridge->fault = true;
      try {
        std::rethrow_exception(error);
      } catch (const std::bad_alloc&) {
        bridge->out_of_memory = true;
      } catch (...) {
      }
      if (!bridge->out_of_memory)
        TRYX_ERROR("tryx::python::bridge", "an awaitable's task failed: {}", tryx::detail::describe(error));
    }
    enqueue(bridge);
  });
  return future;
}

AwaitableCompletion completion_of(PreparedAwaitable& prepared) {
  return AwaitableCompletion(std::make_shared<AwaitableCompletion::State>(prepared.bridge));
}

PyObject* future_of(PreparedAwaitable& prepared) { return prepared.bridge->future.new_reference(); }

bool running_loop(PyRef& loop) {
  if (!init_names()) return false;
  loop = PyRef::steal(PyObject_CallNoArgs(names.get_running_loop));
  return static_cast<bool>(loop);
}

PyObject* resolve_now(const PyRef& loop, std::optional<AwaitableResult> outcome, bool fault) {
  Bridge bridge;
  bridge.outcome.result = std::move(outcome);
  bridge.fault = fault;
  auto [object, is_error] = outcome_object(bridge);
  if (object == nullptr) return nullptr;
  PyObject* future = new_resolved_future(loop.get(), object, is_error);
  Py_DECREF(object);
  return future;
}

void log_sync_fault(const char* what) noexcept {
  try {
    TRYX_ERROR("tryx::python::bridge", "an awaitable's work failed: {}", what);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace tryx::python
