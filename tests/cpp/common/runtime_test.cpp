// The shared runtime: its three executors, the elastic blocking pool, the coroutine helpers and its stop at exit.
#include "common/runtime.hpp"

#include "common/log_hook.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tryx {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the workers and waits for its value on the test thread.
template <class T>
T run_on_workers(asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(shared_runtime().workers(), std::move(task), [&done](std::exception_ptr error, T value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

// A gate that blocking jobs wait at, counting how many are inside at once.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  bool wait_inside(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_ >= n; });
  }
  bool wait_passed(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return passed_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

TEST(SharedRuntime, IsOneObjectWithThreeSeparateExecutors) {
  Runtime& runtime = shared_runtime();
  EXPECT_EQ(&runtime, &shared_runtime());
  EXPECT_NE(runtime.workers(), runtime.blocking());
  EXPECT_NE(runtime.blocking(), runtime.completions());
  EXPECT_NE(runtime.workers(), runtime.completions());
}

TEST(SharedRuntime, BlockingPoolGrowsOnDemandAndStopsAtTheCap) {
  // More jobs than the cap, each held inside: exactly the cap run at once, the rest wait and run later.
  Gate gate;
  const int jobs = static_cast<int>(max_blocking_threads) + 20;
  for (int i = 0; i < jobs; ++i) asio::post(shared_runtime().blocking(), [&gate] { gate.enter(); });
  ASSERT_TRUE(gate.wait_inside(static_cast<int>(max_blocking_threads), 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.inside(), static_cast<int>(max_blocking_threads));

  // A full blocking pool holds up neither the workers nor the completions.
  std::promise<void> worker_ran, completion_ran;
  asio::post(shared_runtime().workers(), [&] { worker_ran.set_value(); });
  asio::post(shared_runtime().completions(), [&] { completion_ran.set_value(); });
  EXPECT_EQ(worker_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(completion_ran.get_future().wait_for(10s), std::future_status::ready);

  gate.open();
  ASSERT_TRUE(gate.wait_passed(jobs, 30s));
  EXPECT_EQ(gate.peak(), static_cast<int>(max_blocking_threads));
}

TEST(SharedRuntime, RunBlockingReturnsValuesAndRethrowsOnTheCallersExecutor) {
  auto task = []() -> asio::awaitable<std::string> {
    auto home = co_await asio::this_coro::executor;
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(ran_on, caller);
    EXPECT_TRUE(home == co_await asio::this_coro::executor);
    co_await run_blocking([] {});
    std::string caught = "not thrown";
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_return caught + " " + co_await run_blocking([] { return std::string("after"); });
  };
  EXPECT_EQ(run_on_workers(task()), "boom after");
}

TEST(SharedRuntime, RunBlockingKeepsAPrivateContextRunning) {
  // io_context::run() returns only once the blocking job has handed its value back.
  asio::io_context private_context;
  int value = 0;
  asio::co_spawn(
      private_context,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking([] {
          std::this_thread::sleep_for(50ms);
          return 7;
        });
      },
      asio::detached);
  private_context.run();
  EXPECT_EQ(value, 7);
}

asio::awaitable<void> sleep_forever(std::shared_ptr<std::promise<bool>> ended) {
  struct Ended {
    std::shared_ptr<std::promise<bool>> promise;
    ~Ended() { promise->set_value(true); }
  } guard{std::move(ended)};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(SpawnTask, CancelEndsTheTaskAtItsSuspensionPoint) {
  auto ended = std::make_shared<std::promise<bool>>();
  auto frame_gone = ended->get_future();
  std::promise<std::exception_ptr> finished;
  auto escaped = finished.get_future();
  TaskHandle handle = spawn_cancellable(shared_runtime().workers(), sleep_forever(ended),
                                        [&finished](std::exception_ptr error) { finished.set_value(error); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.done());
  handle.cancel();
  handle.cancel();
  ASSERT_EQ(escaped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(detail::is_cancellation(escaped.get()));
  EXPECT_EQ(frame_gone.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(handle.done());
  EXPECT_TRUE(handle.cancel_requested());
}

// The runtime's log records as "level target: message", for the tests that check what a task's end reported.
std::mutex g_records_mutex;
std::vector<std::string> g_records;

std::vector<std::string> runtime_records() {
  static const bool installed = [] {
    install_log_hook({[](LogLevel, std::string_view) noexcept { return true; },
                      [](LogLevel level, std::string_view target, const char*, int, std::string_view message) noexcept {
                        std::lock_guard lock(g_records_mutex);
                        g_records.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) +
                                            ": " + std::string(message));
                      }});
    return true;
  }();
  (void)installed;
  std::lock_guard lock(g_records_mutex);
  return g_records;
}

TEST(SpawnTask, CancelAfterTheEndDoesNothing) {
  runtime_records();
  // On a context this thread runs, so that the posted cancel request has surely been handled before the checks.
  asio::io_context context;
  int ends = 0;
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("not ended"));
  TaskHandle handle = spawn_cancellable(context.get_executor(), []() -> asio::awaitable<void> { co_return; }(),
                                        [&](std::exception_ptr e) {
                                          ++ends;
                                          error = e;
                                        });
  context.run();
  ASSERT_TRUE(handle.done());
  handle.cancel();
  handle.cancel();
  context.restart();
  context.run();
  EXPECT_TRUE(handle.cancel_requested());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(error, nullptr);

  // A named task cancelled after its end reports nothing, not even a cancellation.
  TaskHandle quick = spawn_task("quick", []() -> asio::awaitable<void> { co_return; }(), context.get_executor());
  context.restart();
  context.run();
  quick.cancel();
  context.restart();
  context.run();
  EXPECT_TRUE(quick.done());
  for (const auto& record : runtime_records()) EXPECT_EQ(record.find("'quick'"), std::string::npos) << record;
}

TEST(SpawnTask, AnExceptionThatEscapesANamedTaskIsLoggedWithItsName) {
  runtime_records();
  asio::io_context context;
  TaskHandle failing = spawn_task("failing", []() -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    co_return;
  }(), context.get_executor());
  context.run();
  EXPECT_TRUE(failing.done());
  const auto records = runtime_records();
  const std::string expected = "4 tryx::runtime: task 'failing' ended with an escaped exception: escaped";
  EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end());
}

TEST(SpawnTask, ManyCancelRacesAgainstTheEnd) {
  // Cancelling while the task may be ending at the same moment is safe.
  for (int i = 0; i < 2000; ++i) {
    std::promise<void> finished;
    auto done = finished.get_future();
    TaskHandle handle = spawn_cancellable(
        shared_runtime().workers(),
        []() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
        }(),
        [&finished](std::exception_ptr) { finished.set_value(); });
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 100));
    handle.cancel();
    done.wait();
  }
}

asio::awaitable<int> answer_after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

TEST(WithTimeout, TheFirstToEndWins) {
  auto race = []() -> asio::awaitable<int> {
    std::optional<int> fast = co_await with_timeout(answer_after(1ms), 5s);
    std::optional<int> slow = co_await with_timeout(answer_after(10s), 20ms);
    bool in_time = co_await with_timeout(
        []() -> asio::awaitable<void> { co_await answer_after(1ms); }(), 5s);
    EXPECT_TRUE(in_time);
    EXPECT_FALSE(slow.has_value());
    co_return fast.value_or(-1);
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_workers(race()), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A value without a default (as results with an error side are) goes through the race as well.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(WithTimeout, TakesAValueWithoutADefault) {
  auto race = []() -> asio::awaitable<int> {
    auto answer = []() -> asio::awaitable<NoDefault> { co_return NoDefault(co_await answer_after(1ms)); };
    std::optional<NoDefault> fast = co_await with_timeout(answer(), 5s);
    co_return fast ? fast->value : -1;
  };
  EXPECT_EQ(run_on_workers(race()), 42);
}

TEST(SharedRuntime, StopForExitLetsTheRunningHandlerFinishFirst) {
  // The stop is for the end of a process, so it runs in a fresh copy of this one, with a runtime of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> finished{false};
        std::promise<void> entered;
        asio::post(shared_runtime().workers(), [&] {
          entered.set_value();
          // Still running when the stop begins: it must be let finish before the stop returns.
          auto& context = static_cast<asio::io_context&>(
              asio::query(shared_runtime().workers(), asio::execution::context));
          while (!context.stopped()) std::this_thread::yield();
          finished = true;
        });
        entered.get_future().wait();
        stop_runtime_for_exit(std::chrono::seconds(60));
        std::_Exit(finished ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tryx
