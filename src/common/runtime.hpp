// The one process-wide async runtime and the small coroutine helpers built on it.
//
// Threads of shared_runtime():
//   workers()      one thread per four CPU cores, one to four (TRYX_WORKER_THREADS, 1 to 64, sets the count); runs
//                  spawned tasks.
//                  Work on it must never block for long and never take the Python interpreter lock.
//   blocking()     an elastic pool: a thread is started when a job finds no idle one, up to 512 threads;
//                  a thread idle for 10 s ends. The module's own blocking I/O goes here.
//   user_code()    the pool for user code: Python callbacks, the Python coroutines run by asyncio.run and
//                  synchronous tools, and the coroutines that call them: queryables' and callables' serving loops
//                  and subscribers' callback loops run on it, so that a handler runs on the thread its query or
//                  sample woke, without a hand-over. Such a coroutine holds a thread only while it runs (not while
//                  it waits for its next query or sample), but for the whole of a handler's run, nested calls the
//                  handler waits for included. One thread per core starts on demand; more start only when all of
//                  them are held up by user code that blocks (not by the interpreter lock), up to a bound
//                  (TRYX_USER_CODE_THREADS, 1 to 4096, else 512); jobs beyond it wait their turn, so more handlers
//                  waiting at once on work that itself needs this pool than the bound stall until one ends.
//                  Kept apart so that slow user code (or code that never returns) cannot hold up the module's
//                  own I/O.
//   A pool that cannot start a thread (threads or address space used up) keeps the job queued for a thread
//   that is running or starts later; it never fails the process.
//   completions()  one thread of its own that only wakes event loops that cannot watch a file descriptor; it
//                  runs no user code, so no pool full of waiting jobs can ever hold up a completion.
// The runtime is built on first use (never at import) and lives until the process exits (its host stops it first,
// with stop_runtime_for_exit, so that nothing runs on it beside the exit handlers). A process forked
// after the runtime started has none of its threads: the child builds a fresh runtime on its first use
// (objects made before the fork that hold the old runtime's executors are neither usable nor released in the
// child: process_stamp.hpp).
//
// Helpers (all usable from any coroutine whose executor is an asio::any_io_executor):
//
//   // Run a blocking function on the blocking pool; the coroutine resumes on its own executor.
//   auto read = [path] { return read_whole_file(path); };
//   std::string text = co_await tryx::run_blocking(std::move(read));
//
//   // Run user code (a synchronous tool, a Python callback) on the user-code pool: run_user_code, or
//   // run_user_code_stoppable when the code can stop early once the awaiting coroutine is cancelled.
//
//   // Spawn a task on the workers; what escapes it is logged ("tryx::runtime"), never lost silently.
//   tryx::TaskHandle handle = tryx::spawn_task("bus serve loop", serve(queryable));
//   handle.cancel();  // any thread: the task ends at its next suspension point
//
//   // Race an operation against a timer; the loser is cancelled.
//   std::optional<Reply> reply = co_await tryx::with_timeout(fetch(), std::chrono::seconds(5));
//
// Compiler rule (g++ 12), "the co_await rule" elsewhere: a temporary with a non-trivial destructor made while
// evaluating a co_await operand may be destroyed twice (crashes such as "munmap_chunk(): invalid pointer").
// Such temporaries are the arguments of the call that makes the awaitable: a lambda that captures by value, a
// braced aggregate (`Request{...}`), a value converted into a by-value parameter. The safe form, used
// throughout: make the awaitable (or each such argument) a named local first and move it in, as `read` above
// (`auto op = f(std::move(x)); co_await std::move(op);`). A lambda that captures only by reference has a trivial
// destructor and may be written in place.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tryx {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Executor of the worker threads that run spawned tasks (coroutines).
  virtual asio::any_io_executor workers() = 0;
  // Executor of the blocking pool: the module's own blocking I/O.
  virtual asio::any_io_executor blocking() = 0;
  // Executor that only wakes event loops; never runs user code, so it cannot be starved by it.
  virtual asio::any_io_executor completions() = 0;
  // Executor of the pool for user code: Python callbacks and coroutines, synchronous tools.
  virtual asio::any_io_executor user_code() = 0;
};

// True when a coroutine whose executor is `self` runs as a job of `pool` (the blocking or the user-code pool):
// `self` is `pool` or a strand on it that is running in this thread, and this is a thread of `pool`. Work meant
// for that pool may then run right here instead of being handed over. Only the executor tells: a thread of the
// pool may also be running something else's nested loop (a callback inside asyncio.run).
bool running_as_job_of(const asio::any_io_executor& pool, const asio::any_io_executor& self) noexcept;

// Lets the pool for user code ask, before it grows, whether the interpreter lock is free: `probe` takes it and
// returns true when it was (false when it had to wait, while Python code runs on other threads). Set once by the
// Python layer; may block for as long as the lock is held elsewhere.
void set_interpreter_idle_probe(bool (*probe)()) noexcept;

// Marks, for its life, a thread waiting to enter the Python interpreter (the Python layer holds one around
// taking the interpreter lock). While any thread waits so, the pool for user code does not grow: its jobs are
// held up by that lock, which more threads would only queue for.
class InterpreterLockWait {
 public:
  InterpreterLockWait() noexcept;
  ~InterpreterLockWait();
  InterpreterLockWait(const InterpreterLockWait&) = delete;
  InterpreterLockWait& operator=(const InterpreterLockWait&) = delete;
};

// Created on first use and kept for the life of the process. Throws std::system_error when its threads
// cannot be started (the caller's call then fails with an internal fault).
Runtime& shared_runtime();

// Ends the shared runtime's work for the rest of the process, for a host that is about to exit: the process's
// exit handlers and static destructors come next, and work still running on these threads would race them
// (tables freed under a running handler, a TLS library cleaned up under a transfer). The workers finish the
// handler they are in and run no other; each pool thread finishes its current job and takes no other; work
// queued now or posted later stays queued, never run nor destroyed. Waits up to `grace` for the workers'
// handlers in progress (not for pool jobs, which may run user code for long). The runtime's threads are then
// parked until the process ends. Does nothing when the runtime was never started; a runtime built after the
// call is stopped from the start. Idempotent; any thread.
void stop_runtime_for_exit(std::chrono::milliseconds grace) noexcept;

// The most threads the blocking pool runs at once.
inline constexpr std::size_t max_blocking_threads = 512;

// The user-code pool's bound unless TRYX_USER_CODE_THREADS sets it, and the highest that setting takes.
inline constexpr std::size_t default_user_code_threads = 512;
inline constexpr std::size_t max_user_code_threads_setting = 4096;
// The highest TRYX_WORKER_THREADS takes.
inline constexpr std::size_t max_worker_threads = 64;

namespace detail {

// Shared by a spawned task and its handle. `signal` and `finished` are touched only on the task's strand.
struct TaskState {
  explicit TaskState(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool finished = false;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> done{false};
};

void request_cancel(const std::shared_ptr<TaskState>& state);

// True for the error a cancelled operation ends with.
inline bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

inline std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs how a spawned task ended: a cancellation at debug level, anything else at error level.
void log_task_end(const std::string& name, std::exception_ptr error);

// Runs a pool job and returns what escaped it. A thread being ended by the system (for example by the Python
// interpreter's shutdown) must unwind, so that is let through.
template <class Job>
std::exception_ptr run_job(Job&& job) {
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace detail

// Handle of a task started by spawn_task or spawn_cancellable. Copies share the task; dropping every copy
// does not stop it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to end at its next suspension point (its pending operation ends with operation_aborted).
  // Safe from any thread and any number of times; only the first call signals, and a call after the task
  // finished does nothing.
  void cancel() const {
    if (state_) detail::request_cancel(state_);
  }
  bool cancel_requested() const noexcept { return state_ && state_->cancel_requested.load(); }
  // True once the task has ended (its completion function has run).
  bool done() const noexcept { return state_ && state_->done.load(std::memory_order_acquire); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on its own strand of `executor` and returns its handle. `on_done(std::exception_ptr)` runs on
// that strand when the task ends, with what escaped it (null when it returned). All resumptions of the task
// happen on the strand, so its state needs no lock against its own cancellation.
template <class OnDone>
TaskHandle spawn_cancellable(asio::any_io_executor executor, asio::awaitable<void> task, OnDone on_done) {
  auto state = std::make_shared<detail::TaskState>(std::move(executor));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, on_done = std::move(on_done)](std::exception_ptr error) mutable {
                       state->finished = true;
                       state->done.store(true, std::memory_order_release);
                       on_done(std::move(error));
                     }));
  return TaskHandle(std::move(state));
}

// Starts `task` on the worker threads (or on `executor`). An exception that escapes the task is logged at
// error level under "tryx::runtime" with the task's name; the end of a cancelled task is logged at debug level.
inline TaskHandle spawn_task(std::string name, asio::awaitable<void> task, asio::any_io_executor executor = {}) {
  if (!executor) executor = shared_runtime().workers();
  return spawn_cancellable(std::move(executor), std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (error) detail::log_task_end(name, error);
  });
}

// Runs `fn()` on `pool` (right here when this is a thread of `pool`) and resumes the awaiting coroutine on its
// own executor with the result;
// an exception thrown by `fn` is rethrown in the coroutine. Cancellation is not seen while `fn` runs: the
// coroutine waits for it to return. The awaiting executor is kept busy meanwhile, so a private io_context
// driven by run() does not return early.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking_on(asio::any_io_executor pool, F fn) {
  // Already a job of that pool (a task spawned on it): no hand-over.
  if (running_as_job_of(pool, co_await asio::this_coro::executor)) {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&fn, &result, &pool](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [&fn, &result, home = std::move(home), handler = std::move(handler)]() mutable {
          std::exception_ptr error = detail::run_job([&] {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          });
          asio::dispatch(home, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// run_blocking_on the blocking pool.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  return run_blocking_on<F, R>(shared_runtime().blocking(), std::move(fn));
}

// run_blocking_on the pool for user code (Python callbacks, synchronous tools).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_user_code(F fn) {
  return run_blocking_on<F, R>(shared_runtime().user_code(), std::move(fn));
}

// Like run_user_code, with a stop token that fires when the awaiting coroutine is cancelled, so that a function
// that can stop early (the shell tool) does; the coroutine still waits for `fn` to return. Always handed over to
// the pool, even from one of its threads.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
asio::awaitable<R> run_user_code_stoppable(F fn) {
  auto stop = std::make_shared<std::stop_source>();
  std::optional<R> result;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&fn, &result, &stop_ref = stop](auto handler) {
        auto stop = stop_ref;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(shared_runtime().user_code(),
                   [&fn, &result, stop, home = std::move(home), handler = std::move(handler)]() mutable {
                     std::exception_ptr error = detail::run_job([&] { result.emplace(fn(stop->get_token())); });
                     asio::dispatch(home, [handler = std::move(handler), error]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(error);
                     });
                   });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

namespace detail {

// The operation with its value held in an optional: the race below keeps a default-constructed slot for the
// value of each side, which T itself need not have.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace detail

// Runs `op` against a timer of `limit`: the operation's value when it ends first, std::nullopt when the timer
// does (the operation is then cancelled and has ended before this returns).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto racing = detail::as_optional(std::move(op));
  auto first = co_await (std::move(racing) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it ended in time.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace tryx
