// The awaitable bridge: every awaitable method returns an asyncio future (an asyncio.Future, or a subclass of it)
// of the caller's running loop.
//
// How an awaitable method uses it. The body runs on the caller's thread with the interpreter lock held:
// check and copy the arguments first (their errors raise at the call), then hand the work to one of three
// starts and return what it returns:
//   spawn_awaitable      work that waits (a lock, a receive): a coroutine run on the shared runtime;
//   callback_awaitable   work that a native callback finishes (a call's reply arriving on a messaging thread):
//                        no task, no runtime thread;
//   resolved_awaitable   work that completes at the call (a publish): the future comes back done.
//
//   PyObject* callable_start(const Callable& self) {
//     return spawn_awaitable([state = self.state]() -> asio::awaitable<Result<void, ErrorValue>> {
//       auto guard = co_await state->lock.lock();     // on a worker thread, without the interpreter lock
//       auto started = state->callable.start();
//       if (!started) co_return fail(bus_error_to_py(started.error()));
//       co_return Result<void, ErrorValue>{};         // resolves to ()
//     });
//   }
//
// The callable is kept alive until the work ends, so its captures may be used across suspensions. It may also
// take `const AwaitableContext&` (the caller's loop and context copy, and whether the caller cancelled), e.g. to
// pass to run_coroutine_on_user_code.
// What the work's coroutine returns decides what the future resolves to:
//   void, Nothing                     ()  (an empty tuple, not None)
//   std::string                       str (UTF-8)
//   std::optional<std::string>        None or str
//   bool                              True or False
//   PyRef                             that object (made by the work, e.g. inside call_python_callback)
//   ObjectBuilder                     the object the builder returns; it runs on the loop's thread with the
//                                     interpreter lock held, so the work itself never needs the lock. Returning
//                                     nullptr with a Python exception set fails the future with that exception.
//                                     New classes (Bus, Agent, AgentRpcClient, ...) plug in their builder here:
//                                       co_return ObjectBuilder([h = std::move(handle)]() mutable { return new_bus_object(std::move(h)); });
//   Result<T, ErrorValue>             T as above, or the future fails with the ErrorValue's exception
//   AwaitableResult                   as it stands
//   Returnable                        its value as above; when the value does not reach the program, it is
//                                     handed to `give_back` instead (a receive puts its item back for the next
//                                     receiver): the future was cancelled first, or the coroutine awaiting it
//                                     was cancelled after it got its value, or it was released unread (see
//                                     returnable_future.hpp). `hold` (a lock guard: the next receive waits
//                                     for it) is kept until the value is set on the future or given back.
// A C++ exception escaping the work is an internal fault: the future fails with the task-failure exception
// (task_failed_exception_type(), message "The background task failed") and the details are logged.
//
// Threads: the work runs on the shared runtime's workers (or the executor given); never enter the interpreter
// there (see interpreter.hpp): use call_python_callback or run_user_code + Attach. A finished work is queued for
// its loop (loop_queue.hpp), which drains the queue on its own thread from a file descriptor it watches (where the
// loop cannot watch one, the runtime's completion thread wakes it with call_soon_threadsafe); the future is
// resolved there, and only if it is not done (cancelled) by then. No completion waits for a thread that runs user
// code. Cancelling the future cancels the work at its next suspension point (its pending operation ends with
// operation_aborted).
//
// resolved_awaitable and callback_awaitable give the same results and errors as spawn_awaitable.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "common/result.hpp"
#include "python/frame/bridge_function.hpp"
#include "python/frame/error_value.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python {

// The value of work that produces nothing; resolves to ().
struct Nothing {};

// Builds the result object on the completion thread with the interpreter lock held: a new reference, or
// nullptr with a Python exception set.
using ObjectBuilder = UniqueFunction<PyObject*()>;

using AwaitableValue = std::variant<Nothing, std::string, std::optional<std::string>, bool, PyRef, ObjectBuilder>;
using AwaitableResult = Result<AwaitableValue, ErrorValue>;

// A value that goes back where it came from when its future cannot take it (see the table above).
struct Returnable {
  AwaitableValue value;
  UniqueFunction<void(AwaitableValue)> give_back;
  std::shared_ptr<void> hold;
};

class AwaitableContext;

namespace detail {
// Marks the awaitable of `context` cancelled; for the bridge's done-callback alone.
void mark_cancelled(const AwaitableContext& context) noexcept;
}  // namespace detail

// The caller's running loop and a copy of its context variables, fixed when the awaitable is created, and a weak
// reference to its future. Copies share the references; a copy may be made and dropped on any thread. The
// pointers are borrowed and valid while this object lives; use them only with the interpreter lock held.
class AwaitableContext {
 public:
  AwaitableContext() = default;
  AwaitableContext(PyRef loop, PyRef context, PyRef future_weak = {});
  PyObject* loop() const noexcept { return refs_ ? refs_->loop.get() : nullptr; }
  PyObject* context() const noexcept { return refs_ ? refs_->context.get() : nullptr; }
  explicit operator bool() const noexcept { return refs_ != nullptr; }
  // True once the caller cancelled the future: set on the loop's thread, with the interpreter lock held, before
  // the work's pending wait is told. Work that calls user code several times without suspending in between (a
  // callback loop handing over a batch) asks it before each call, so that nothing more is handed over once the
  // caller has given up. Any thread.
  bool cancelled() const noexcept { return refs_ && refs_->cancelled.load(std::memory_order_acquire); }
  // As cancelled(), and true as well once the future itself is cancelled: its done-callback, which sets the
  // above, runs only at the loop's next turn, while the caller may go on (publish, say) right after `cancel()`.
  // For the check before each call of user code. Needs the interpreter lock.
  bool cancelled_by_now() const;

 private:
  friend void detail::mark_cancelled(const AwaitableContext& context) noexcept;
  struct Refs {
    Refs(PyRef l, PyRef c, PyRef f) : loop(std::move(l)), context(std::move(c)), future_weak(std::move(f)) {}
    PyRef loop;
    PyRef context;
    PyRef future_weak;  // none where the future takes no weak reference
    mutable std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<const Refs> refs_;
};

// The task-failure exception class (derived from Exception, created once); borrowed, nullptr with an exception
// set if it cannot be created. Needs the interpreter lock.
PyObject* task_failed_exception_type();

namespace detail {

struct Bridge;

// What a finished work leaves for the completion.
struct Outcome {
  std::optional<AwaitableResult> result;
  UniqueFunction<void(AwaitableValue)> give_back;
  std::shared_ptr<void> hold;
};

// The part of spawn_awaitable that needs no template: steps on the caller's thread.
struct PreparedAwaitable {
  std::shared_ptr<Bridge> bridge;
  AwaitableContext context;
  Outcome* outcome = nullptr;
};
// Takes the running loop and a context copy, creates the future with its cancelling done-callback (a future
// that holds its value's way back when `returnable`). False with a Python exception set when that fails
// (nothing is started then). Work that a native callback finishes (`for_callback`) has no task to cancel and
// runs no Python code: its future gets neither the done-callback nor the context copy. Only for work that takes
// the context (`work_takes_context`) may the context ask the future itself (cancelled_by_now).
bool prepare_awaitable(PreparedAwaitable& prepared, bool returnable, bool for_callback = false,
                       bool work_takes_context = false);
// Starts the work on `executor` (the runtime's workers when empty); returns a new reference to the future.
PyObject* launch_awaitable(PreparedAwaitable& prepared, asio::awaitable<void> work, asio::any_io_executor executor);

template <class T>
struct IsReturnable : std::false_type {};
template <>
struct IsReturnable<Returnable> : std::true_type {};
template <>
struct IsReturnable<Result<Returnable, ErrorValue>> : std::true_type {};

// The value type of the awaitable that work `F` returns.
template <class F>
struct WorkValue {
  using type = typename std::invoke_result_t<F&>::value_type;
};
template <class F>
  requires std::is_invocable_v<F&, const AwaitableContext&>
struct WorkValue<F> {
  using type = typename std::invoke_result_t<F&, const AwaitableContext&>::value_type;
};

template <class T>
struct IsErrorResult : std::false_type {};
template <class T>
struct IsErrorResult<Result<T, ErrorValue>> : std::true_type {};

template <class T>
AwaitableResult to_awaitable_result(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, AwaitableResult>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, Result<void, ErrorValue>>) {
    if (!value) return fail(std::move(value.error()));
    return AwaitableValue(Nothing{});
  } else if constexpr (IsErrorResult<V>::value) {
    if (!value) return fail(std::move(value.error()));
    return to_awaitable_result(std::move(value.value()));
  } else {
    static_assert(std::is_same_v<V, Nothing> || std::is_same_v<V, std::string> ||
                      std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, bool> ||
                      std::is_same_v<V, PyRef> || std::is_same_v<V, ObjectBuilder>,
                  "an awaitable's work must return one of the result kinds listed in awaitable.hpp");
    return AwaitableValue(std::forward<T>(value));
  }
}

// Stores a work's value in the outcome; a Returnable leaves its give_back beside the value.
template <class V>
void store_outcome(Outcome& outcome, V&& value) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, Returnable>) {
    outcome.give_back = std::move(value.give_back);
    outcome.hold = std::move(value.hold);
    outcome.result.emplace(std::move(value.value));
  } else if constexpr (std::is_same_v<D, Result<Returnable, ErrorValue>>) {
    if (!value) {
      outcome.result.emplace(fail(std::move(value.error())));
    } else {
      store_outcome(outcome, std::move(value.value()));
    }
  } else {
    outcome.result.emplace(to_awaitable_result(std::forward<V>(value)));
  }
}

// Starts work `F`, giving it the awaitable context when it takes one.
template <class F>
auto start_work(F& work, const AwaitableContext& context) {
  if constexpr (std::is_invocable_v<F&, const AwaitableContext&>) {
    return work(context);
  } else {
    return work();
  }
}

template <class F>
asio::awaitable<void> run_work(Outcome* outcome, AwaitableContext context, F work) {
  if constexpr (std::is_void_v<typename WorkValue<F>::type>) {
    co_await start_work(work, context);
    outcome->result.emplace(AwaitableValue(Nothing{}));
  } else {
    store_outcome(*outcome, co_await start_work(work, context));
  }
}

// The running loop of this thread, for resolved_awaitable; false with a Python exception set when there is
// no running loop.
bool running_loop(PyRef& loop);
// A future of `loop` done with the outcome (or the task-failure exception when `fault`); a new reference.
PyObject* resolve_now(const PyRef& loop, std::optional<AwaitableResult> outcome, bool fault);
// Ends an internal fault of synchronous work: logs it.
void log_sync_fault(const char* what) noexcept;

}  // namespace detail

// Returns a new asyncio future of the calling thread's running loop (a new reference) whose work runs on the
// shared runtime, or nullptr with a Python exception set; then nothing was started and `work` is dropped here.
// Without a running loop the exception is asyncio's RuntimeError. Needs the interpreter lock.
// With `executor`, the work runs there instead (shared_runtime().user_code() for work that mostly runs user code,
// which then runs on the thread that resumes the work, without a hand-over).
template <class F>
PyObject* spawn_awaitable(F work, asio::any_io_executor executor = {}) {
  detail::PreparedAwaitable prepared;
  constexpr bool returnable = detail::IsReturnable<typename detail::WorkValue<F>::type>::value;
  constexpr bool takes_context = std::is_invocable_v<F&, const AwaitableContext&>;
  if (!detail::prepare_awaitable(prepared, returnable, false, takes_context)) return nullptr;
  auto outcome = prepared.outcome;
  AwaitableContext context = prepared.context;
  return detail::launch_awaitable(prepared, detail::run_work(outcome, std::move(context), std::move(work)),
                                  std::move(executor));
}

// Completes the future of a callback_awaitable from any thread, without the interpreter lock. Copies share one
// completion: the first call resolves the future (on its loop's thread, as spawn_awaitable's work does), later
// calls do nothing; when the last copy goes uncalled, the future fails as after an internal fault.
class AwaitableCompletion {
 public:
  struct State;
  explicit AwaitableCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()(AwaitableResult result) const;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
AwaitableCompletion completion_of(PreparedAwaitable& prepared);
PyObject* future_of(PreparedAwaitable& prepared);
}  // namespace detail

// For work that a native callback finishes (a reply arriving on a messaging thread): `start(completion)` runs now
// on the caller's thread with the interpreter lock held and hands the completion to whatever finishes the work;
// no task and no runtime thread take part. Cancelling the future only keeps the result from it. Returns the
// future (a new reference), or nullptr with a Python exception set, and then `start` did not run.
template <class Start>
PyObject* callback_awaitable(Start start) {
  detail::PreparedAwaitable prepared;
  if (!detail::prepare_awaitable(prepared, false, true)) return nullptr;
  PyObject* future = detail::future_of(prepared);
  start(detail::completion_of(prepared));
  return future;
}

// For work that completes without suspending: `work()` (returning one of the result kinds above, not an
// awaitable) runs now on the caller's thread, and an asyncio.Future of the running loop comes back already done
// with its value or failed with its error (resolved_future.hpp): resolving it schedules nothing on the loop.
// With `release_lock` the work runs with the interpreter lock
// released (for work that may take a while, such as a large copy). Without a running loop the work does not
// run and asyncio's RuntimeError is raised. A C++ exception escaping the work fails the future as an
// internal fault does in spawn_awaitable (std::bad_alloc: MemoryError).
template <class F>
PyObject* resolved_awaitable(F work, bool release_lock = false) {
  PyRef loop;
  if (!detail::running_loop(loop)) return nullptr;
  std::optional<AwaitableResult> outcome;
  bool fault = false;
  auto run = [&] {
    try {
      outcome.emplace(detail::to_awaitable_result(work()));
    } catch (const std::bad_alloc&) {
      outcome.emplace(fail(memory_error()));
    } catch (const std::exception& e) {
      detail::log_sync_fault(e.what());
      fault = true;
    } catch (...) {
      detail::log_sync_fault("unknown exception");
      fault = true;
    }
  };
  if (release_lock) {
    without_interpreter_lock(run);
  } else {
    run();
  }
  return detail::resolve_now(loop, std::move(outcome), fault);
}

// A cancelled coroutine normally ends at its next resumption, also one right after a nested coroutine
// returned an item it had taken, which would then be lost. Receiving works call this first to turn that off
// for their whole task: their waits report a cancellation themselves, and an item once taken always reaches
// the completion (or is given back).
inline asio::awaitable<void> keep_taken_items() { co_await asio::this_coro::throw_if_cancelled(false); }

}  // namespace tryx::python
