// Calling Python callbacks from runtime tasks, and running the coroutines they return.
//
// Both operations are awaited from a coroutine on any executor; the Python work runs on a thread of the
// shared runtime's user-code pool with the interpreter lock held, and the awaiting coroutine holds no lock while
// it waits. A callback that returns an awaitable (anything with __await__) has it run to completion there by
// asyncio.run, in a fresh event loop, never on the caller's loop. Failures come back as PythonError, whose
// text reads "<exception class qualified name>: <str(exception)>".
//
//   // A bus handler: text in, the handler's object read as text on the user-code thread.
//   auto make_argument = [text] { return PyUnicode_FromStringAndSize(text.data(), text.size()); };
//   auto read = [](PyObject* result) { return read_text(result); };
//   auto reply = co_await call_python_callback(handler, std::move(make_argument), std::move(read));
//   if (!reply) co_return fail(BusError::query(reply.error().text));
//
// Lambdas that capture by value are named before the co_await, as above (the co_await rule in common/runtime.hpp).
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/bridge_function.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python {

// A Python failure, as text and (when Python raised one) the exception object.
struct PythonError {
  std::string text;
  PyRef exception;
};

// The text of an exception object: its class's qualified name, ": ", and str() of it; when str() fails,
// "<exception str() failed>" in its place. Needs the interpreter lock; leaves no exception set.
std::string python_error_text(PyObject* exception);

// Takes the current Python exception (clearing it) as a PythonError. Needs the interpreter lock.
PythonError take_python_error();

// Whether `object` has __await__ (a coroutine, a task, a future). A failed lookup counts as no and leaves no
// exception set. Needs the interpreter lock.
bool is_awaitable(PyObject* object);

// Runs `awaitable` (owned; whatever asyncio.run accepts) with asyncio.run on a user-code pool thread and
// completes with its result or its exception (a refused awaitable, e.g. a plain future, gives asyncio's error).
// With `context` (the awaitable context of the calling bridged task) the run happens in a copy of its context
// variables, so the coroutine sees the caller's. Two runs at once use two threads and two event loops.
asio::awaitable<Result<PyRef, PythonError>> run_coroutine_on_user_code(PyRef awaitable, AwaitableContext context = {});

namespace detail {
asio::awaitable<Result<void, PythonError>> call_python_callback(const PyRef& handler,
                                                                UniqueFunction<PyObject*()> make_argument,
                                                                UniqueFunction<void(PyObject*)> on_result,
                                                                AwaitableContext context);
}

// Calls `handler(argument)` once (one positional argument, no keywords) and, when the result has __await__,
// runs it as run_coroutine_on_user_code does. `make_argument` (a new reference, or nullptr with an exception set)
// and `read` (given the borrowed result) run on the same user-code thread with the interpreter lock held, so the
// caller never needs the lock. `handler` is borrowed: keep it alive until the call completes. With `context`,
// the call and the coroutine run in a copy of it.
template <class MakeArgument, class Read, class R = std::invoke_result_t<Read&, PyObject*>>
asio::awaitable<Result<R, PythonError>> call_python_callback(const PyRef& handler, MakeArgument make_argument,
                                                             Read read, AwaitableContext context = {}) {
  // Both functions are wrapped in named objects here: a temporary converted into a parameter of the awaited
  // coroutine would fall under the co_await rule in common/runtime.hpp.
  std::optional<R> value;
  UniqueFunction<PyObject*()> argument_maker(std::move(make_argument));
  UniqueFunction<void(PyObject*)> on_result([&value, &read](PyObject* result) { value.emplace(read(result)); });
  auto called = co_await detail::call_python_callback(handler, std::move(argument_maker), std::move(on_result),
                                                      std::move(context));
  if (!called) co_return fail(std::move(called.error()));
  co_return std::move(*value);
}

// Runs `fn()` on a blocking-pool thread with the interpreter lock held and returns its value; std::nullopt (and
// `fn` not run) once the interpreter is shutting down. For short work with Python objects (building or reading
// them); wrap a call of user code inside `fn` in a LongPythonCall. `fn` must leave no Python exception set.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
asio::awaitable<std::optional<R>> run_with_python(F fn) {
  auto job = [&fn]() -> std::optional<R> {
    Attach python;
    if (!python) return std::nullopt;
    return fn();
  };
  co_return co_await run_blocking(std::move(job));
}

// What a run of call_python_callback_each did: the calls that returned, and the failure of the one after them
// when it raised. Fewer calls and no failure: the run was stopped.
struct CallsMade {
  std::size_t returned = 0;
  std::optional<PythonError> failure;
};

// Calls `handler(make_argument(i))` for i = 0 .. count-1, one after another on one thread of the pool for user
// code (one hand-over for the whole run, not one per call); each result that has __await__ is run to completion
// before the next call. Stops at the first failure (calls after it are not made), and before any call for which
// `stop` (when given) answers true. `make_argument` and `stop` run with the interpreter lock held.
asio::awaitable<CallsMade> call_python_callback_each(const PyRef& handler, std::size_t count,
                                                     UniqueFunction<PyObject*(std::size_t)> make_argument,
                                                     UniqueFunction<bool()> stop = {}, AwaitableContext context = {});

// The plain form: an owned argument in, the handler's (or its coroutine's) result object out.
asio::awaitable<Result<PyRef, PythonError>> call_python_callback(const PyRef& handler, PyRef argument,
                                                                 AwaitableContext context = {});

}  // namespace tryx::python
