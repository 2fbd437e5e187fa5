// Spawning the bus's background tasks on the shared runtime: failures are logged, never lost silently,
// and a serving task can be aborted by its owner.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

namespace tryx::bus {

// Runs `task` on the shared runtime's workers; an exception that escapes it is logged under `target`.
void spawn_logged(std::string target, asio::awaitable<void> task);

// The handle of a task started by spawn_abortable. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop at its next point of waiting; any thread may call it, more than once.
  void abort() const;
  // True once abort() was called; for loops that check between steps.
  bool aborted() const noexcept { return state_ && state_->aborted.load(std::memory_order_acquire); }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
  };
  template <class F>
  friend TaskHandle spawn_abortable(std::string target, F make);
  static TaskHandle start(std::string target, std::shared_ptr<State> state, asio::awaitable<void> task);
  static std::shared_ptr<State> new_state();

  std::shared_ptr<State> state_;
};

// Starts the task made by `make(handle)` on a strand of the shared runtime's workers, so that abort() reaches
// it safely; the task may check handle.aborted() between its steps.
template <class F>
TaskHandle spawn_abortable(std::string target, F make) {
  TaskHandle handle;
  handle.state_ = TaskHandle::new_state();
  auto task = make(handle);
  return TaskHandle::start(std::move(target), handle.state_, std::move(task));
}

}  // namespace tryx::bus
