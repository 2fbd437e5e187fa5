// The shared runtime: created on first use, never by import.
#include "common/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <asio/thread_pool.hpp>

namespace tryx {
namespace {

std::size_t worker_count() {
  if (const char* setting = std::getenv("TRYX_WORKER_THREADS")) {
    long n = std::strtol(setting, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class ThreadPoolRuntime final : public Runtime {
 public:
  ThreadPoolRuntime() : workers_(worker_count()), blocking_(64), completions_(1) {}

  asio::any_io_executor workers() override { return workers_.get_executor(); }
  asio::any_io_executor blocking() override { return blocking_.get_executor(); }
  asio::any_io_executor completions() override { return completions_.get_executor(); }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool completions_;
};

}  // namespace

Runtime& shared_runtime() {
  // Leaked on purpose: tasks may still run while static destructors do.
  static Runtime* runtime = new ThreadPoolRuntime();
  return *runtime;
}

}  // namespace tryx
