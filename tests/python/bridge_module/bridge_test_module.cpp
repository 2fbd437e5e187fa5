// A test-only extension module that drives the awaitable bridge and the callback helpers from Python.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "python/frame/awaitable.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python {
namespace {

// Works that have started and whose coroutine frame still exists.
std::atomic<int> live_works{0};

struct LiveWork {
  LiveWork() { ++live_works; }
  ~LiveWork() { --live_works; }
};

asio::awaitable<void> sleep_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

PyObject* noop(PyObject*, PyObject*) {
  return spawn_awaitable([]() -> asio::awaitable<void> { co_return; });
}

PyObject* sleep(PyObject*, PyObject* args) {
  long ms = 0;
  if (!PyArg_ParseTuple(args, "l", &ms)) return nullptr;
  return spawn_awaitable([ms]() -> asio::awaitable<void> {
    LiveWork live;
    co_await sleep_ms(ms);
  });
}

PyObject* live_tasks(PyObject*, PyObject*) { return PyLong_FromLong(live_works.load()); }

// result(kind, value): resolves to the given result kind made from value (a str, or any object for "object").
PyObject* result(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "sO", &kind_text, &value)) return nullptr;
  std::string kind = kind_text;
  std::string text;
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return nullptr;
    text.assign(data, static_cast<std::size_t>(size));
  }
  PyRef object = PyRef::borrow(value);
  return spawn_awaitable([kind, text, object = std::move(object)]() mutable -> asio::awaitable<AwaitableResult> {
    co_await sleep_ms(0);
    if (kind == "nothing") co_return AwaitableValue(Nothing{});
    if (kind == "text") co_return AwaitableValue(text);
    if (kind == "optional_text") co_return AwaitableValue(text.empty() ? std::nullopt : std::optional(text));
    if (kind == "flag") co_return AwaitableValue(text == "true");
    if (kind == "object") co_return AwaitableValue(std::move(object));
    if (kind == "built") {
      co_return AwaitableValue(ObjectBuilder([text] { return Py_BuildValue("(ss)", "built", text.c_str()); }));
    }
    if (kind == "builder_raises") {
      co_return AwaitableValue(ObjectBuilder([text]() -> PyObject* {
        PyErr_SetString(PyExc_KeyError, text.c_str());
        return nullptr;
      }));
    }
    if (kind == "builder_empty") co_return AwaitableValue(ObjectBuilder([]() -> PyObject* { return nullptr; }));
    if (kind == "runtime_error") co_return fail(runtime_error(text));
    if (kind == "value_error") co_return fail(value_error(text));
    if (kind == "type_error") co_return fail(type_error(text));
    if (kind == "crash") throw std::runtime_error("crashed: " + text);
    if (kind == "out_of_memory") throw std::bad_alloc();
    co_return fail(value_error("unknown kind " + kind));
  });
}

// call(handler, argument): the handler's result through call_python_callback; failures as RuntimeError(text).
PyObject* call(PyObject*, PyObject* args) {
  PyObject* handler = nullptr;
  PyObject* argument = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &handler, &argument)) return nullptr;
  return spawn_awaitable([handler = PyRef::borrow(handler), argument = PyRef::borrow(argument)](
                             const AwaitableContext& context) mutable -> asio::awaitable<Result<PyRef, ErrorValue>> {
    auto called =
        co_await call_python_callback(handler, std::move(argument), context);
    if (!called) co_return fail(runtime_error(called.error().text));
    co_return std::move(*called);
  });
}

// call_text(handler, text): the builder form; the result must be a str, read on the user-code thread.
PyObject* call_text(PyObject*, PyObject* args) {
  const char* text = nullptr;
  PyObject* handler = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &handler, &text)) return nullptr;
  return spawn_awaitable([handler = PyRef::borrow(handler),
                          text = std::string(text)]() -> asio::awaitable<Result<std::string, ErrorValue>> {
    auto make_argument = [text] {
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    };
    auto read = [](PyObject* result) -> std::optional<std::string> {
      if (!PyUnicode_Check(result)) return std::nullopt;
      const char* data = PyUnicode_AsUTF8(result);
      if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      return std::string(data);
    };
    auto called = co_await call_python_callback(handler, std::move(make_argument), std::move(read));
    if (!called) co_return fail(runtime_error(called.error().text));
    if (!*called) co_return fail(type_error("handler did not return a str"));
    co_return std::move(**called);
  });
}

// run_coroutine(awaitable): run_coroutine_on_user_code in the caller's context variables.
PyObject* run_coroutine(PyObject*, PyObject* awaitable) {
  return spawn_awaitable([awaitable = PyRef::borrow(awaitable)](
                             const AwaitableContext& context) mutable -> asio::awaitable<Result<PyRef, ErrorValue>> {
    auto ran = co_await run_coroutine_on_user_code(std::move(awaitable), context);
    if (!ran) co_return fail(runtime_error(ran.error().text));
    co_return std::move(*ran);
  });
}

// length(obj): len(obj) taken on a blocking thread through run_with_python.
PyObject* length(PyObject*, PyObject* object) {
  return spawn_awaitable([object = PyRef::borrow(object)]() -> asio::awaitable<Result<std::string, ErrorValue>> {
    auto measure = [&object]() -> Py_ssize_t {
      Py_ssize_t n = PyObject_Length(object.get());
      if (n < 0) PyErr_Clear();
      return n;
    };
    std::optional<Py_ssize_t> n = co_await run_with_python(std::move(measure));
    if (!n || *n < 0) co_return fail(type_error("no length"));
    co_return std::to_string(*n);
  });
}

// Works that produced a value for returnable() (counted once the value is ready).
std::atomic<int> returnables_ready{0};

// returnable(text, sink): resolves to text; when its future was cancelled before it took the text, the text is
// appended to the list `sink` instead (on the loop's thread).
PyObject* returnable(PyObject*, PyObject* args) {
  const char* text = nullptr;
  PyObject* sink = nullptr;
  if (!PyArg_ParseTuple(args, "sO!", &text, &PyList_Type, &sink)) return nullptr;
  PyRef list = PyRef::borrow(sink);
  return spawn_awaitable([text = std::string(text), list = std::move(list)]() mutable -> asio::awaitable<Returnable> {
    co_await sleep_ms(0);
    auto give_back = [list = std::move(list)](AwaitableValue value) {
      auto& returned = std::get<std::string>(value);
      PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(returned.data(), static_cast<Py_ssize_t>(returned.size())));
      if (!item || PyList_Append(list.get(), item.get()) < 0) PyErr_WriteUnraisable(list.get());
    };
    ++returnables_ready;
    co_return Returnable{AwaitableValue(std::move(text)), std::move(give_back), nullptr};
  });
}

PyObject* returnables_ready_count(PyObject*, PyObject*) { return PyLong_FromLong(returnables_ready.load()); }

// resolved(kind, text): the same result kinds as result(), resolved at the call.
PyObject* resolved(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &kind_text, &text)) return nullptr;
  std::string kind = kind_text;
  auto work = [&kind, &text]() -> AwaitableResult {
    if (kind == "text") return AwaitableValue(std::string(text));
    if (kind == "nothing") return AwaitableValue(Nothing{});
    if (kind == "runtime_error") return fail(runtime_error(text));
    if (kind == "crash") throw std::runtime_error(text);
    if (kind == "out_of_memory") throw std::bad_alloc();
    return fail(value_error("unknown kind " + kind));
  };
  return resolved_awaitable(std::move(work), kind == "text");
}

// call_on_new_thread(fn): calls fn() on a native thread, entering the interpreter as the runtime's threads do, and
// returns once that thread has ended.
PyObject* call_on_new_thread(PyObject*, PyObject* fn) {
  std::string error;
  PyRef callable = PyRef::borrow(fn);
  std::thread thread([&callable, &error] {
    try {
      Attach python;
      if (!python) return;
      PyRef result = PyRef::steal(PyObject_CallNoArgs(callable.get()));
      if (!result) error = take_python_error().text;
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  without_interpreter_lock([&thread] { thread.join(); });
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A native thread that drops a reference without the interpreter lock (so the release is queued) and then holds
// the queue of releases, as a runtime thread queuing one does, until let_go_release_queue().
struct ReleaseQueueHolder {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool let_go = false;
  std::thread thread;
};
ReleaseQueueHolder release_queue_holder;

// hold_release_queue(obj): returns once the thread holds the queue, with a release of obj on it.
PyObject* hold_release_queue(PyObject*, PyObject* object) {
  auto& holder = release_queue_holder;
  holder.holding = holder.let_go = false;
  holder.thread = std::thread([dropped = Py_NewRef(object), &holder] {
    release_reference(dropped);
    testing::hold_deferred_releases();
    std::unique_lock lock(holder.mutex);
    holder.holding = true;
    holder.changed.notify_all();
    holder.changed.wait(lock, [&holder] { return holder.let_go; });
    testing::let_go_deferred_releases();
  });
  without_interpreter_lock([&holder] {
    std::unique_lock lock(holder.mutex);
    holder.changed.wait(lock, [&holder] { return holder.holding; });
  });
  Py_RETURN_NONE;
}

PyObject* let_go_release_queue(PyObject*, PyObject*) {
  auto& holder = release_queue_holder;
  {
    std::lock_guard lock(holder.mutex);
    holder.let_go = true;
  }
  holder.changed.notify_all();
  without_interpreter_lock([&holder] { holder.thread.join(); });
  Py_RETURN_NONE;
}

// While set, raw allocations fail on threads that have no interpreter thread state: making a thread state for a
// native thread then fails as it does when memory runs out. The hook is put in on the first call, which must come
// before the runtime's threads start.
std::atomic<bool> refusing_thread_states{false};
PyMemAllocatorEx next_raw{};

bool refuse_here() { return refusing_thread_states.load() && PyGILState_GetThisThreadState() == nullptr; }
void* raw_malloc(void*, std::size_t size) { return refuse_here() ? nullptr : next_raw.malloc(next_raw.ctx, size); }
void* raw_calloc(void*, std::size_t count, std::size_t size) {
  return refuse_here() ? nullptr : next_raw.calloc(next_raw.ctx, count, size);
}
void* raw_realloc(void*, void* old, std::size_t size) {
  return refuse_here() ? nullptr : next_raw.realloc(next_raw.ctx, old, size);
}
void raw_free(void*, void* block) { next_raw.free(next_raw.ctx, block); }

PyObject* refuse_thread_states(PyObject*, PyObject* flag) {
  static const bool hooked = [] {
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &next_raw);
    PyMemAllocatorEx hook{nullptr, raw_malloc, raw_calloc, raw_realloc, raw_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &hook);
    return true;
  }();
  static_cast<void>(hooked);
  const int on = PyObject_IsTrue(flag);
  if (on < 0) return nullptr;
  refusing_thread_states.store(on == 1);
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"hold_release_queue", hold_release_queue, METH_O,
     "hold_release_queue(obj): a native thread queues a release of obj and holds the queue until let go."},
    {"let_go_release_queue", let_go_release_queue, METH_NOARGS, "let_go_release_queue(): the holder lets go."},
    {"refuse_thread_states", refuse_thread_states, METH_O,
     "refuse_thread_states(flag): native threads cannot get a thread state while set."},
    {"call_on_new_thread", call_on_new_thread, METH_O, "call_on_new_thread(fn): fn() on a native thread that ends."},
    {"returnable", returnable, METH_VARARGS, "returnable(text, sink): a text given back to sink when not taken."},
    {"returnables_ready", returnables_ready_count, METH_NOARGS, "Number of returnable() values made so far."},
    {"resolved", resolved, METH_VARARGS, "resolved(kind, text): resolved at the call."},
    {"length", length, METH_O, "length(obj): len(obj) as text, taken on a blocking thread."},
    {"noop", noop, METH_NOARGS, "An awaitable that does nothing."},
    {"sleep", sleep, METH_VARARGS, "sleep(ms): resolves to () after ms milliseconds."},
    {"live_tasks", live_tasks, METH_NOARGS, "Number of sleep works still alive."},
    {"result", result, METH_VARARGS, "result(kind, value): resolves to a result kind."},
    {"call", call, METH_VARARGS, "call(handler, argument)"},
    {"call_text", call_text, METH_VARARGS, "call_text(handler, text)"},
    {"run_coroutine", run_coroutine, METH_O, "run_coroutine(awaitable)"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  PyObject* task_failed = task_failed_exception_type();
  if (task_failed == nullptr) return -1;
  return PyModule_AddObjectRef(module, "TaskFailed", task_failed);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tryx_bridge_test", "Test-only driver of the awaitable bridge.", 0, methods, slots,
    nullptr,               nullptr,            nullptr,
};

}  // namespace
}  // namespace tryx::python

PyMODINIT_FUNC PyInit_tryx_bridge_test() { return PyModuleDef_Init(&tryx::python::module_def); }
