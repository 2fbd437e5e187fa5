// The shared runtime: an io_context run by the worker threads, and its blocking, user-code and completion pools
// (elastic pools, elastic_pool.hpp); spawned tasks and their ends.
#include "common/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "common/elastic_pool.hpp"
#include "common/process_stamp.hpp"
#include "common/env_setting.hpp"
#include "common/log_hook.hpp"
#include "common/own_threads.hpp"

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

using detail::ElasticPool;
using detail::name_this_thread;
using detail::park_until_the_process_ends;

std::size_t worker_count() {
  // Work on the workers is short (coroutine steps between waits; blocking work has pools of its own), so a
  // few workers keep up with many cores, and every extra worker adds wake-ups to every task it may take:
  // one worker per four cores, at least one and at most four.
  const std::size_t by_cores = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  return count_setting("TRYX_WORKER_THREADS", by_cores, 1, max_worker_threads);
}

// User code (callbacks of many subscribers and serving objects) runs on as many threads as there are cores at
// once; beyond that the pool grows only when its threads are all held up this long, so threads do not grow with
// the number of objects whose callbacks run, while callbacks that block never wait for each other for long.
std::size_t user_code_eager_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
constexpr std::chrono::microseconds kUserCodeGrace{50000};

// The most threads the pool for user code runs: TRYX_USER_CODE_THREADS, else 512 on every machine. User code mostly
// waits (on the network, on other processes, on calls it made to this process's own serving objects), so many more
// threads than cores are useful; the bound keeps a flood of blocked tools from taking the process's threads and
// address space (each thread reserves its stack). Jobs beyond it wait in the queue for a thread to finish one.
std::size_t user_code_thread_limit() {
  return count_setting("TRYX_USER_CODE_THREADS", default_user_code_threads, 1, max_user_code_threads_setting);
}

class SharedRuntime final : public Runtime {
 public:
  SharedRuntime() : SharedRuntime(worker_count()) {}

  // `n` worker threads (the hint of their io_context is the same count).
  explicit SharedRuntime(std::size_t n)
      : workers_(static_cast<int>(n)),
        keep_running_(asio::make_work_guard(workers_)),
        blocking_("tryx-blocking", max_blocking_threads, std::chrono::seconds(10)),
        user_code_("tryx-usercode", user_code_thread_limit(), std::chrono::seconds(10), user_code_eager_threads(),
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
      start_own_thread([this] { worker_main(); });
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
// exist): its renewal in the fork handler forgets the runtime, and the child's first use builds a new one.
std::atomic<SharedRuntime*> current_runtime{nullptr};
std::mutex* build_mutex = new std::mutex();
// Set by stop_runtime_for_exit: the process is exiting, and a runtime built from now on starts stopped.
std::atomic<bool> stopped_for_exit{false};

void forget_runtime_in_copy() noexcept {
  current_runtime.store(nullptr);
  stopped_for_exit.store(false);
  build_mutex = new std::mutex();
}

constexpr ForkRenewal kRenewal{.in_copy = &forget_runtime_in_copy};

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (renew_after_fork(ForkStep::runtime, kRenewal), true);

}  // namespace

Runtime& shared_runtime() {
  if (SharedRuntime* runtime = current_runtime.load(std::memory_order_acquire)) return *runtime;
  std::lock_guard lock(*build_mutex);
  if (SharedRuntime* runtime = current_runtime.load(std::memory_order_acquire)) return *runtime;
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
