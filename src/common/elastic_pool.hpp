// The elastic thread pool behind the runtime's blocking, user-code and completion executors: threads that start
// when queued jobs find none idle and end when idle, growing past the eager count only when the pool is stuck.
// Internal to the runtime (runtime.cpp builds the pools).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include "common/own_threads.hpp"
#include "common/process_stamp.hpp"

namespace tryx::detail {

// Names the calling thread (as `top` and debuggers show it).
void name_this_thread(const char* name);

// Where a runtime thread ends up once the runtime is stopped for the process's exit: it runs nothing more and
// does not even end (ending would run its thread-local destructors beside the exit handlers); the process's
// end takes it.
[[noreturn]] void park_until_the_process_ends() noexcept;

// Threads waiting to enter the Python interpreter (see InterpreterLockWait).
inline std::atomic<int> interpreter_lock_waiters{0};

// Set by the Python layer: takes the interpreter lock and tells whether it was free (see
// set_interpreter_idle_probe).
inline std::atomic<bool (*)()> interpreter_idle_probe{nullptr};

// The pool whose thread this is, if any.
inline thread_local const asio::execution_context* current_pool = nullptr;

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
        // Running threads take the job in turn; with none running, the watcher's retry is what starts one.
        if (!start_thread_locked() && grace_.count() > 0) watch_backlog_locked();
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

  // Starts a thread; false when the system refuses one (threads or address space used up). The job that
  // asked stays queued: a running thread takes it when it finishes its own, and the backlog watcher (when the
  // pool has one) tries again after its grace. Reported once until a thread starts again.
  bool start_thread_locked() {
    ++threads_;
    ++starting_;
    try {
      start_own_thread([this] { thread_main(); });
    } catch (const std::system_error& e) {
      --threads_;
      --starting_;
      if (!start_failed_) {
        std::fprintf(stderr, "tryx: could not start a %s thread (%d running), its jobs wait for one: %s\n",
                     thread_name_, int(threads_), e.what());
      }
      start_failed_ = true;
      return false;
    }
    start_failed_ = false;
    return true;
  }

  // Starts the backlog watcher on first need, or wakes it.
  void watch_backlog_locked() {
    if (!watching_) {
      watching_ = true;
      try {
        start_own_thread([this] { watch_backlog(); });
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
      if (pool == nullptr) return;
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
      if (!made_.made_here()) [[unlikely]] {
        // The job forked the process and this is the copy's one thread. The pool is the parent's (its lock may
        // be held by a thread not here) and nothing queues work on it: the thread ends at once, and with it the
        // copy once no thread of the host program runs there (end_forked_copy).
        count.pool = nullptr;
        return;
      }
    }
    park_until_the_process_ends();
  }

  const char* thread_name_;
  // The process whose threads these are; a forked copy inherits the pool but none of its threads.
  const ProcessStamp made_;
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
  // The last attempt to start a thread failed (and was reported).
  bool start_failed_ = false;
};

static_assert(asio::execution::is_executor<ElasticPool::executor_type>::value);

}  // namespace tryx::detail
