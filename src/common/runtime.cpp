// The shared runtime: an io_context run by the worker threads, the elastic blocking and user-code pools, and a
// completion thread.
#include "common/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "common/log_hook.hpp"

namespace tryx {
namespace detail {

void request_cancel(const std::shared_ptr<TaskState>& state) {
  if (state->cancel_requested.exchange(true)) return;
  // The signal belongs to the task's strand; emitting there cannot race the task's own steps or its end.
  asio::post(state->strand, [state] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

void log_task_end(const std::string& name, std::exception_ptr error) {
  constexpr std::string_view kTarget = "tryx::runtime";
  if (is_cancellation(error)) {
    if (hooked_log_enabled(LogLevel::debug, kTarget))
      hooked_log_write(LogLevel::debug, kTarget, __FILE__, __LINE__, fmt::format("task '{}' ended by cancellation", name));
  } else if (hooked_log_enabled(LogLevel::error, kTarget)) {
    hooked_log_write(LogLevel::error, kTarget, __FILE__, __LINE__,
                     fmt::format("task '{}' ended with an escaped exception: {}", name, describe(error)));
  }
}

}  // namespace detail

namespace {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Threads waiting to enter the Python interpreter (see InterpreterLockWait).
std::atomic<int> interpreter_lock_waiters{0};

// Set by the Python layer: takes the interpreter lock and tells whether it was free (see
// set_interpreter_idle_probe).
std::atomic<bool (*)()> interpreter_idle_probe{nullptr};

// The pool whose thread this is, if any.
thread_local const asio::execution_context* current_pool = nullptr;

// Where a runtime thread ends up once the runtime is stopped for the process's exit: it runs nothing more and
// does not even end (ending would run its thread-local destructors beside the exit handlers); the process's
// end takes it.
[[noreturn]] void park_until_the_process_ends() noexcept {
  for (;;) ::pause();
}

// A job queued on a pool: a move-only function run once.
class Job {
 public:
  template <class F>
  explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// A pool of plain threads that start when queued jobs find no idle thread, up to a maximum, and end after an
// idle time (or never, when the idle time is zero). Beyond `eager_threads`, threads start only when the pool is
// stuck: jobs have waited `grace`, no thread has taken one for as long, and no thread waits for the interpreter
// lock. A burst of short jobs (or jobs that take turns on the interpreter lock) is taken by the threads there
// are, while jobs held up behind ones that block (user code waiting on something) still get threads of their
// own. Its threads run jobs in plain frames,
// so a thread that the Python interpreter ends during its shutdown unwinds cleanly.
class ElasticPool final : public asio::execution_context {
  using Clock = std::chrono::steady_clock;

 public:
  ElasticPool(const char* thread_name, std::size_t max_threads, std::chrono::milliseconds idle_time,
              std::size_t eager_threads = SIZE_MAX, std::chrono::microseconds grace = {})
      : thread_name_(thread_name),
        max_threads_(max_threads),
        idle_time_(idle_time),
        eager_threads_(std::min(eager_threads, max_threads)),
        grace_(grace) {}

  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  class executor_type {
   public:
    explicit executor_type(ElasticPool* pool) noexcept : pool_(pool) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
      return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
      return asio::execution::outstanding_work.untracked;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
      if constexpr (std::is_same_v<std::decay_t<F>, asio::detail::executor_function_view>) {
        // A view is only handed over for blocking execution, which this executor never offers; run it here
        // rather than keep a view past the call.
        f();
      } else {
        pool_->submit(Job(std::forward<F>(f)));
      }
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    ElasticPool* pool_;
  };

  executor_type get_executor() noexcept { return executor_type(this); }

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(Queued{std::move(job), Clock::now()});
    // A closed pool keeps the job without running it: even destroying it could run code that races the exit.
    if (closed_) return;
    // Every idle thread takes one job; jobs beyond them need a new thread while the cap allows, at once up to
    // the eager count, after the grace beyond it.
    if (queue_.size() > idle_ + starting_ && threads_ < max_threads_) {
      if (threads_ < eager_threads_) {
        start_thread_locked();
      } else {
        watch_backlog_locked();
      }
    } else {
      wakeup_.notify_one();
    }
  }

  // Ends the pool's service for the process's exit: no thread takes another job (see stop_runtime_for_exit).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wakeup_.notify_all();
    backlog_.notify_all();
  }

 private:
  struct Queued {
    Job job;
    Clock::time_point at;
  };

  static constexpr std::chrono::seconds kForcedGrowth{2};

  // True when no thread waits for the interpreter lock and the probe (when one is set) takes it at once; asks
  // the probe with the pool's lock released.
  static bool interpreter_lock_free(std::unique_lock<std::mutex>& lock) {
    if (interpreter_lock_waiters.load(std::memory_order_relaxed) != 0) return false;
    auto probe = interpreter_idle_probe.load(std::memory_order_acquire);
    if (probe == nullptr) return true;
    lock.unlock();
    const bool idle = probe();
    lock.lock();
    return idle;
  }

  void start_thread_locked() {
    ++threads_;
    ++starting_;
    try {
      std::thread([this] { thread_main(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      --starting_;
      // The job stays queued for a running thread; with none running it waits for the next submit.
      std::fprintf(stderr, "tryx: could not start a %s thread (%d running): %s\n", thread_name_, int(threads_),
                   e.what());
    }
  }

  // Starts the backlog watcher on first need, or wakes it.
  void watch_backlog_locked() {
    if (!watching_) {
      watching_ = true;
      try {
        std::thread([this] { watch_backlog(); }).detach();
      } catch (const std::system_error&) {
        // Without a watcher the pool grows as if it had no grace.
        watching_ = false;
        start_thread_locked();
        return;
      }
    }
    backlog_.notify_one();
  }

  // While no thread has taken a job for a grace period and the interpreter lock is free (so the threads there
  // are wait on something else, which more threads can get past), a thread for each queued job that has waited
  // that long with no thread free for it. A pool stuck for kForcedGrowth grows whatever the lock does, so jobs
  // that wait for each other while holding the lock in turns are not stuck for good.
  void watch_backlog() {
    name_this_thread(thread_name_);
    std::unique_lock lock(mutex_);
    while (!closed_) {
      const auto waiting = [this] { return queue_.size() > idle_ + starting_ && threads_ < max_threads_; };
      if (!waiting()) {
        backlog_.wait(lock, [&] { return closed_ || waiting(); });
        continue;
      }
      auto now = Clock::now();
      if (now - last_take_ < grace_ || now - queue_.front().at < grace_) {
        backlog_.wait_until(lock, std::max(queue_.front().at, last_take_) + grace_);
        continue;
      }
      if (now - last_take_ < kForcedGrowth && !interpreter_lock_free(lock)) {
        backlog_.wait_until(lock, Clock::now() + grace_);
        continue;
      }
      if (closed_ || !waiting()) continue;
      now = Clock::now();
      std::size_t overdue = 0;
      for (const auto& queued : queue_) {
        if (now - queued.at < grace_) break;
        ++overdue;
      }
      const std::size_t free = idle_ + starting_;
      for (std::size_t n = overdue > free ? overdue - free : 0; n > 0 && threads_ < max_threads_; --n) {
        start_thread_locked();
      }
      backlog_.wait_until(lock, now + grace_);
    }
    lock.unlock();
    park_until_the_process_ends();
  }

  struct ThreadCount {
    ElasticPool* pool;
    ~ThreadCount() {
      std::lock_guard lock(pool->mutex_);
      --pool->threads_;
    }
  };

  void thread_main() {
    name_this_thread(thread_name_);
    current_pool = this;
    ThreadCount count{this};
    {
      std::lock_guard lock(mutex_);
      --starting_;
    }
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        const auto has_work = [this] { return !queue_.empty() || closed_; };
        while (!has_work()) {
          ++idle_;
          bool woken = true;
          if (idle_time_.count() > 0) {
            woken = wakeup_.wait_for(lock, idle_time_, has_work);
          } else {
            wakeup_.wait(lock, has_work);
          }
          --idle_;
          if (!woken) return;
        }
        if (closed_) break;
        job.emplace(std::move(queue_.front().job));
        queue_.pop_front();
        last_take_ = Clock::now();
      }
      try {
        (*job)();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tryx: a %s job threw: %s\n", thread_name_, e.what());
      } catch (...) {
        std::fprintf(stderr, "tryx: a %s job threw an unknown exception\n", thread_name_);
      }
    }
    park_until_the_process_ends();
  }

  const char* thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  const std::size_t eager_threads_;
  const std::chrono::microseconds grace_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::condition_variable backlog_;
  std::deque<Queued> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Threads started that have not yet reached their loop (each takes a queued job first).
  std::size_t starting_ = 0;
  Clock::time_point last_take_{};
  bool watching_ = false;
  bool closed_ = false;
};

static_assert(asio::execution::is_executor<ElasticPool::executor_type>::value);

std::size_t worker_count() {
  if (const char* setting = std::getenv("TRYX_WORKER_THREADS")) {
    long n = std::strtol(setting, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Work on the workers is short (coroutine steps between waits; blocking work has pools of its own), so a
  // few workers keep up with many cores, and every extra worker adds wake-ups to every task it may take:
  // one worker per four cores, at least one and at most four.
  return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
}

// User code (callbacks of many subscribers and serving objects) runs on as many threads as there are cores at
// once; beyond that the pool grows only when its threads are all held up this long, so threads do not grow with
// the number of objects whose callbacks run, while callbacks that block never wait for each other for long.
std::size_t user_code_eager_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
constexpr std::chrono::microseconds kUserCodeGrace{50000};

class SharedRuntime final : public Runtime {
 public:
  SharedRuntime() : SharedRuntime(worker_count()) {}

  // `n` worker threads (the hint of their io_context is the same count).
  explicit SharedRuntime(std::size_t n)
      : workers_(static_cast<int>(n)),
        keep_running_(asio::make_work_guard(workers_)),
        blocking_("tryx-blocking", max_blocking_threads, std::chrono::seconds(10)),
        user_code_("tryx-usercode", max_blocking_threads, std::chrono::seconds(10), user_code_eager_threads(),
                   kUserCodeGrace),
        completions_("tryx-complete", 1, std::chrono::milliseconds(0)) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        start_worker();
      } catch (const std::system_error& e) {
        // Without any worker the runtime is unusable; with some it runs on fewer.
        if (i == 0) throw;
        std::fprintf(stderr, "tryx: started %zu of %zu worker threads: %s\n", i, n, e.what());
        break;
      }
    }
  }

  asio::any_io_executor workers() override { return workers_.get_executor(); }
  asio::any_io_executor blocking() override { return blocking_.get_executor(); }
  asio::any_io_executor completions() override { return completions_.get_executor(); }
  asio::any_io_executor user_code() override { return user_code_.get_executor(); }

  // See stop_runtime_for_exit.
  void stop_for_exit(std::chrono::milliseconds grace) {
    blocking_.close();
    user_code_.close();
    completions_.close();
    workers_.stop();
    // A worker that stops the runtime from one of its handlers cannot wait for itself.
    const int caller = this_thread_is_worker ? 1 : 0;
    std::unique_lock lock(workers_mutex_);
    workers_left_.wait_for(lock, grace, [&] { return running_workers_ <= caller; });
  }

 private:
  void start_worker() {
    {
      std::lock_guard lock(workers_mutex_);
      ++running_workers_;
    }
    try {
      std::thread([this] { worker_main(); }).detach();
    } catch (...) {
      std::lock_guard lock(workers_mutex_);
      --running_workers_;
      throw;
    }
  }

  void worker_main() {
    name_this_thread("tryx-worker");
    this_thread_is_worker = true;
    for (;;) {
      try {
        workers_.run();
        break;
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tryx: a worker handler threw: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "tryx: a worker handler threw an unknown exception\n");
      }
    }
    // run() returns only once stop_for_exit has stopped the context.
    {
      std::lock_guard lock(workers_mutex_);
      --running_workers_;
      workers_left_.notify_all();
    }
    park_until_the_process_ends();
  }

  static thread_local bool this_thread_is_worker;

  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  ElasticPool blocking_;
  ElasticPool user_code_;
  ElasticPool completions_;
  // Workers that have not left run(): what stop_for_exit waits for.
  std::mutex workers_mutex_;
  std::condition_variable workers_left_;
  int running_workers_ = 0;
};

thread_local bool SharedRuntime::this_thread_is_worker = false;

// The runtime of this process. Leaked on purpose: tasks may still run while static destructors do. A fork
// leaves the child without the runtime's threads (and possibly with its locks held by threads that no longer
// exist): the child's handler forgets the runtime, and the child's first use builds a new one.
std::atomic<SharedRuntime*> current_runtime{nullptr};
std::mutex* build_mutex = new std::mutex();
// Set by stop_runtime_for_exit: the process is exiting, and a runtime built from now on starts stopped.
std::atomic<bool> stopped_for_exit{false};

void forget_runtime_in_child() {
  current_runtime.store(nullptr);
  stopped_for_exit.store(false);
  build_mutex = new std::mutex();
}

}  // namespace

void set_interpreter_idle_probe(bool (*probe)()) noexcept {
  interpreter_idle_probe.store(probe, std::memory_order_release);
}

InterpreterLockWait::InterpreterLockWait() noexcept { interpreter_lock_waiters.fetch_add(1, std::memory_order_relaxed); }

InterpreterLockWait::~InterpreterLockWait() { interpreter_lock_waiters.fetch_sub(1, std::memory_order_relaxed); }

bool running_as_job_of(const asio::any_io_executor& pool, const asio::any_io_executor& self) noexcept {
  if (current_pool == nullptr || !pool || !self) return false;
  if (&asio::query(pool, asio::execution::context) != current_pool) return false;
  if (self == pool) return true;
  const auto* strand = self.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->get_inner_executor() == pool && strand->running_in_this_thread();
}

Runtime& shared_runtime() {
  if (SharedRuntime* runtime = current_runtime.load(std::memory_order_acquire)) return *runtime;
  std::lock_guard lock(*build_mutex);
  if (SharedRuntime* runtime = current_runtime.load(std::memory_order_acquire)) return *runtime;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, forget_runtime_in_child);
    return true;
  }();
  static_cast<void>(registered);
  // A failed build throws and the next use tries again.
  auto* runtime = new SharedRuntime();
  if (stopped_for_exit.load()) runtime->stop_for_exit(std::chrono::milliseconds(0));
  current_runtime.store(runtime, std::memory_order_release);
  return *runtime;
}

void stop_runtime_for_exit(std::chrono::milliseconds grace) noexcept {
  std::lock_guard lock(*build_mutex);
  stopped_for_exit.store(true);
  if (SharedRuntime* runtime = current_runtime.load(std::memory_order_acquire)) runtime->stop_for_exit(grace);
}

}  // namespace tryx
