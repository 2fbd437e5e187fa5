// The awaitable bridge: futures on the caller's loop, work on the shared runtime, completions on their own thread.
#include "python/frame/awaitable.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

#include "common/runtime.hpp"
#include "logging/log.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/interpreter.hpp"

namespace tryx::python {

namespace detail {

// One awaitable in flight. The future reference is taken (under the interpreter lock) by the completion step;
// the rest dies with the last holder: the task's completion function, the done-callback or the queue.
struct Bridge {
  PyRef future;
  AwaitableContext context;
  std::optional<AwaitableResult> outcome;
  // Set on the worker when the work failed with an internal fault.
  bool fault = false;
  // Set by the done-callback on the loop's thread when the future was cancelled.
  std::atomic<bool> cancelled{false};
  // Written on the loop's thread before spawn_awaitable returns; read there by the done-callback.
  TaskHandle task;
};

}  // namespace detail

namespace {

using detail::Bridge;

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
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* context_kwnames = nullptr;
  PyObject* deliver = nullptr;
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
    bridge->cancelled.store(true, std::memory_order_release);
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

// ---- Delivery on the loop's thread: resolves each future of a batch unless it is already done. ----

// Called by the loop with a list of (future, object, is_error) triples. An error of one future does not stop the
// others; the first is raised into the loop's callback handling.
PyObject* deliver(PyObject*, PyObject* batch) {
  PyObject* first_error = nullptr;
  Py_ssize_t n = PyList_GET_SIZE(batch);
  for (Py_ssize_t i = 0; i + 2 < n; i += 3) {
    PyObject* future = PyList_GET_ITEM(batch, i);
    PyObject* object = PyList_GET_ITEM(batch, i + 1);
    bool is_error = PyList_GET_ITEM(batch, i + 2) == Py_True;
    PyObject* done = PyObject_CallMethodNoArgs(future, names.done);
    PyObject* outcome = nullptr;
    if (done != nullptr) {
      if (done == Py_True) {
        Py_DECREF(done);
        continue;
      }
      Py_DECREF(done);
      outcome = PyObject_CallMethodOneArg(future, is_error ? names.set_exception : names.set_result, object);
    }
    if (outcome != nullptr) {
      Py_DECREF(outcome);
    } else if (first_error == nullptr) {
      first_error = take_exception();
    } else {
      PyErr_WriteUnraisable(future);
    }
  }
  if (first_error != nullptr) {
    restore_exception(first_error);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef deliver_def = {"_tryx_deliver", deliver, METH_O, nullptr};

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
      !intern(names.set_result, "set_result") || !intern(names.set_exception, "set_exception") ||
      !intern(names.call_soon_threadsafe, "call_soon_threadsafe")) {
    return false;
  }
  if (names.context_kwnames == nullptr) names.context_kwnames = Py_BuildValue("(s)", "context");
  if (names.deliver == nullptr) names.deliver = PyCFunction_New(&deliver_def, nullptr);
  if (names.done_callback_type == nullptr) {
    names.done_callback_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&done_callback_spec));
  }
  if (names.context_kwnames == nullptr || names.deliver == nullptr || names.done_callback_type == nullptr) {
    return false;
  }
  names.ready = task_failed_exception_type() != nullptr;
  return names.ready;
}

// ---- The completion step, on the runtime's completion thread. ----

// The object a finished work resolves to, as (new reference, is_error).
std::pair<PyObject*, bool> outcome_object(Bridge& bridge) {
  auto failed = [] {
    PyObject* exception = PyObject_CallFunction(names.task_failed, "s", task_failed_message);
    return std::pair{exception != nullptr ? exception : take_exception(), true};
  };
  if (bridge.fault || !bridge.outcome) return failed();
  AwaitableResult& outcome = *bridge.outcome;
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
          return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          if (!value) Py_RETURN_NONE;
          return PyUnicode_DecodeUTF8(value->data(), static_cast<Py_ssize_t>(value->size()), nullptr);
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

struct LoopBatch {
  PyObject* loop;  // borrowed from a bridge of the batch
  PyObject* items;
};

// Hands each finished awaitable of the batch to its loop, one call_soon_threadsafe per loop.
void complete_batch(std::vector<std::shared_ptr<Bridge>>& batch) {
  std::vector<LoopBatch> loops;
  for (auto& bridge : batch) {
    PyRef future = std::move(bridge->future);
    if (!future) continue;
    if (bridge->cancelled.load(std::memory_order_acquire) || future_cancelled(future.get())) continue;
    auto [object, is_error] = outcome_object(*bridge);
    if (object == nullptr) {
      PyErr_WriteUnraisable(future.get());
      continue;
    }
    PyObject* loop = bridge->context.loop();
    auto it = std::find_if(loops.begin(), loops.end(), [loop](const LoopBatch& b) { return b.loop == loop; });
    if (it == loops.end()) {
      PyObject* items = PyList_New(0);
      if (items == nullptr) {
        PyErr_WriteUnraisable(loop);
        Py_DECREF(object);
        continue;
      }
      loops.push_back({loop, items});
      it = loops.end() - 1;
    }
    if (PyList_Append(it->items, future.get()) < 0 || PyList_Append(it->items, object) < 0 ||
        PyList_Append(it->items, is_error ? Py_True : Py_False) < 0) {
      PyErr_WriteUnraisable(future.get());
    }
    Py_DECREF(object);
  }
  for (LoopBatch& target : loops) {
    PyObject* args[] = {target.loop, names.deliver, target.items, Py_None};
    PyObject* handle = PyObject_VectorcallMethod(names.call_soon_threadsafe, args,
                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.context_kwnames);
    // A closed loop refuses; its futures stay pending.
    if (handle == nullptr) PyErr_WriteUnraisable(target.loop);
    Py_XDECREF(handle);
    Py_DECREF(target.items);
  }
}

// Finished awaitables wait here for the completion thread, which takes them in batches.
struct CompletionQueue {
  std::mutex mutex;
  std::vector<std::shared_ptr<Bridge>> items;
  bool scheduled = false;
};

CompletionQueue& completion_queue() {
  static auto* queue = new CompletionQueue();
  return *queue;
}

void drain_completions() {
  CompletionQueue& queue = completion_queue();
  Attach python;
  if (python) keep_thread_state();
  for (;;) {
    std::vector<std::shared_ptr<Bridge>> batch;
    {
      std::lock_guard lock(queue.mutex);
      batch.swap(queue.items);
      if (batch.empty()) {
        queue.scheduled = false;
        return;
      }
    }
    // Once the interpreter is shutting down nothing is delivered; the references are left to the process exit.
    if (!python) {
      for (auto& bridge : batch) static_cast<void>(bridge->future.release());
      continue;
    }
    complete_batch(batch);
    // The bridges (and what their outcomes hold) are released here, with the interpreter lock held.
  }
}

void enqueue_completion(std::shared_ptr<Bridge> bridge) {
  CompletionQueue& queue = completion_queue();
  bool schedule = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.items.push_back(std::move(bridge));
    schedule = !std::exchange(queue.scheduled, true);
  }
  if (schedule) asio::post(shared_runtime().completions(), drain_completions);
}

}  // namespace

AwaitableContext::AwaitableContext(PyRef loop, PyRef context)
    : refs_(std::make_shared<const Refs>(Refs{std::move(loop), std::move(context)})) {}

PyObject* task_failed_exception_type() {
  if (names.task_failed == nullptr) {
    names.task_failed = PyErr_NewExceptionWithDoc(
        "tryx_native.BackgroundTaskError", "Raised by an awaitable whose background task failed.", PyExc_Exception,
        nullptr);
  }
  return names.task_failed;
}

namespace detail {

bool prepare_awaitable(PreparedAwaitable& prepared) {
  if (!init_names()) return false;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(names.get_running_loop));
  if (!loop) return false;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return false;
  // The runtime starts with the first awaitable that has a loop to complete on.
  try {
    shared_runtime();
  } catch (const std::exception& e) {
    raise_fault(std::string("failed to start the async runtime: ") + e.what());
    return false;
  }
  watch_interpreter_shutdown();
  PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), names.create_future));
  if (!future) return false;

  auto bridge = std::make_shared<Bridge>();
  PyRef callback = PyRef::steal(PyType_GenericAlloc(names.done_callback_type, 0));
  if (!callback) return false;
  reinterpret_cast<DoneCallback*>(callback.get())->bridge = new std::shared_ptr<Bridge>(bridge);
  PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future.get(), names.add_done_callback, callback.get()));
  if (!added) return false;

  bridge->future = std::move(future);
  bridge->context = AwaitableContext(std::move(loop), std::move(context));
  prepared.context = bridge->context;
  prepared.outcome = &bridge->outcome;
  prepared.bridge = std::move(bridge);
  return true;
}

PyObject* launch_awaitable(PreparedAwaitable& prepared, asio::awaitable<void> work) {
  std::shared_ptr<Bridge> bridge = prepared.bridge;
  PyObject* future = bridge->future.new_reference();
  bridge->task = spawn_cancellable(shared_runtime().workers(), std::move(work), [bridge](std::exception_ptr error) {
    if (error && !(bridge->cancelled.load(std::memory_order_acquire) && tryx::detail::is_cancellation(error))) {
      bridge->fault = true;
      TRYX_ERROR("tryx::python::bridge", "an awaitable's task failed: {}", tryx::detail::describe(error));
    }
    enqueue_completion(bridge);
  });
  return future;
}

}  // namespace detail

}  // namespace tryx::python
