// The one process-wide async runtime: worker threads for tasks and a separate pool for blocking work.
#pragma once

#include <asio/any_io_executor.hpp>

namespace tryx {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Executor of the worker threads that run spawned tasks (coroutines).
  virtual asio::any_io_executor workers() = 0;
  // Executor of the blocking pool: Python callbacks and coroutines, synchronous tools, blocking I/O.
  virtual asio::any_io_executor blocking() = 0;
  // Executor that only completes asyncio futures; never runs user code, so it cannot be starved by it.
  virtual asio::any_io_executor completions() = 0;
};

// Created on first use and kept for the life of the process.
Runtime& shared_runtime();

}  // namespace tryx
