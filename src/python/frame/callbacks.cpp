// Python callbacks and coroutines run on the user-code pool, with their failures turned into texts.
#include "python/frame/callbacks.hpp"

#include <exception>

#include "common/runtime.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/interpreter.hpp"

namespace tryx::python {
namespace {

const char* const shutting_down_text = "RuntimeError: the Python interpreter is shutting down";

PythonError native_error(std::string text) { return PythonError{std::move(text), PyRef()}; }

// UTF-8 of a str object, with unencodable characters escaped rather than failing.
std::optional<std::string> utf8_of(PyObject* text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (bytes == nullptr) return std::nullopt;
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Enters a copy of `context` (when given) for the guard's life. Needs the interpreter lock.
class ContextScope {
 public:
  explicit ContextScope(PyObject* context) {
    if (context == nullptr || context == Py_None) return;
    copy_ = PyContext_Copy(context);
    if (copy_ != nullptr && PyContext_Enter(copy_) < 0) Py_CLEAR(copy_);
    if (copy_ == nullptr) PyErr_WriteUnraisable(context);
  }
  ~ContextScope() {
    if (copy_ == nullptr || !this_thread_attached()) return;
    if (PyContext_Exit(copy_) < 0) PyErr_WriteUnraisable(copy_);
    Py_DECREF(copy_);
  }

 private:
  PyObject* copy_ = nullptr;
};

// asyncio.run(awaitable), with the interpreter lock held; a new reference or nullptr with an exception set.
PyObject* asyncio_run(PyObject* awaitable) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  PyObject* result = nullptr;
  {
    LongPythonCall user_code;
    result = PyObject_CallMethod(asyncio, "run", "O", awaitable);
  }
  Py_DECREF(asyncio);
  return result;
}

}  // namespace

bool is_awaitable(PyObject* object) {
  // The usual results (text, numbers, containers of exactly these types) have no attributes of their own and
  // no __await__: answered without a failed lookup through their type's bases on every call.
  if (PyUnicode_CheckExact(object) || object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) ||
      PyFloat_CheckExact(object) || PyBytes_CheckExact(object) || PyDict_CheckExact(object) ||
      PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    return false;
  }
#if PY_VERSION_HEX >= 0x030D0000
  int has = PyObject_HasAttrStringWithError(object, "__await__");
  if (has < 0) PyErr_Clear();
  return has > 0;
#else
  return PyObject_HasAttrString(object, "__await__") == 1;
#endif
}

std::string python_error_text(PyObject* exception) {
  std::string text;
  PyObject* qualname = PyType_GetQualName(Py_TYPE(exception));
  std::optional<std::string> name = qualname != nullptr ? utf8_of(qualname) : std::nullopt;
  Py_XDECREF(qualname);
  if (!name) PyErr_Clear();
  text = name.value_or(Py_TYPE(exception)->tp_name);
  PyObject* message = PyObject_Str(exception);
  std::optional<std::string> message_text = message != nullptr ? utf8_of(message) : std::nullopt;
  Py_XDECREF(message);
  if (message_text) {
    text += ": " + *message_text;
  } else {
    PyErr_Clear();
    text += ": <exception str() failed>";
  }
  return text;
}

PythonError take_python_error() {
  PyRef exception = PyRef::steal(take_exception());
  if (!exception) return native_error("SystemError: an error was reported without an exception");
  std::string text = python_error_text(exception.get());
  return PythonError{std::move(text), std::move(exception)};
}

namespace {

// Calls `handler(argument)` and runs a result that has __await__ to completion right here, in a fresh loop of its
// own (this is a thread of the pool for user code). Needs the interpreter lock.
Result<PyRef, PythonError> call_to_completion(const PyRef& handler, PyRef argument) {
  // A reference of the call's own: the owner's may be cleared meanwhile (by the garbage collector).
  PyRef callable = handler;
  if (!callable) return fail(native_error("RuntimeError: the handler was released"));
  PyRef result;
  {
    LongPythonCall user_code;
    result = PyRef::steal(PyObject_CallOneArg(callable.get(), argument.get()));
  }
  argument.reset();
  if (!result) return fail(take_python_error());
  if (is_awaitable(result.get())) {
    result = PyRef::steal(asyncio_run(result.get()));
    if (!result) return fail(take_python_error());
  }
  return result;
}

}  // namespace

asio::awaitable<Result<PyRef, PythonError>> run_coroutine_on_user_code(PyRef awaitable, AwaitableContext context) {
  try {
    co_return co_await run_user_code([&]() -> Result<PyRef, PythonError> {
      Attach python;
      if (!python) return fail(native_error(shutting_down_text));
      ContextScope scope(context.context());
      PyRef result = PyRef::steal(asyncio_run(awaitable.get()));
      // The awaitable is released here, on this thread, with the lock held.
      awaitable.reset();
      if (!result) return fail(take_python_error());
      return result;
    });
  } catch (const std::exception& e) {
    co_return fail(native_error(std::string("RuntimeError: ") + e.what()));
  }
}

namespace detail {

asio::awaitable<Result<void, PythonError>> call_python_callback(const PyRef& handler,
                                                                UniqueFunction<PyObject*()> make_argument,
                                                                UniqueFunction<void(PyObject*)> on_result,
                                                                AwaitableContext context) {
  try {
    co_return co_await run_user_code([&]() -> Result<void, PythonError> {
      Attach python;
      if (!python) return fail(native_error(shutting_down_text));
      ContextScope scope(context.context());
      PyRef argument = PyRef::steal(make_argument());
      if (!argument) return fail(take_python_error());
      auto result = call_to_completion(handler, std::move(argument));
      if (!result) return fail(std::move(result.error()));
      on_result(result->get());
      return {};
    });
  } catch (const std::exception& e) {
    co_return fail(native_error(std::string("RuntimeError: ") + e.what()));
  }
}

}  // namespace detail

asio::awaitable<CallsMade> call_python_callback_each(const PyRef& handler, std::size_t count,
                                                     UniqueFunction<PyObject*(std::size_t)> make_argument,
                                                     UniqueFunction<bool()> stop, AwaitableContext context) {
  try {
    co_return co_await run_user_code([&]() -> CallsMade {
      Attach python;
      if (!python) return CallsMade{0, native_error(shutting_down_text)};
      ContextScope scope(context.context());
      for (std::size_t i = 0; i < count; ++i) {
        if (stop && stop()) return CallsMade{i, std::nullopt};
        PyRef argument = PyRef::steal(make_argument(i));
        if (!argument) return CallsMade{i, take_python_error()};
        auto result = call_to_completion(handler, std::move(argument));
        if (!result) return CallsMade{i, std::move(result.error())};
      }
      return CallsMade{count, std::nullopt};
    });
  } catch (const std::bad_alloc&) {
    co_return CallsMade{0, native_error("MemoryError: out of memory")};
  } catch (const std::exception& e) {
    co_return CallsMade{0, native_error(std::string("RuntimeError: ") + e.what())};
  }
}

asio::awaitable<Result<PyRef, PythonError>> call_python_callback(const PyRef& handler, PyRef argument,
                                                                 AwaitableContext context) {
  // The argument moves into the builder and is handed over (as a new reference) on the user-code thread. The
  // lambdas are named first (the co_await rule in common/runtime.hpp).
  auto make_argument = [argument = std::move(argument)]() mutable -> PyObject* { return argument.release(); };
  auto read = [](PyObject* result) { return PyRef::borrow(result); };
  co_return co_await call_python_callback(handler, std::move(make_argument), std::move(read), std::move(context));
}

}  // namespace tryx::python
