// Logged and abortable spawns on the shared runtime.
#include "bus/task.hpp"

#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "common/runtime.hpp"
#include "logging/log.hpp"

namespace tryx::bus {
namespace {

// Starts coroutines on the shared workers and gives each a completion handler that logs an escaped
// exception under the task's target. Abortable tasks also get a strand and a cancellation signal,
// kept in a state that the handle shares; abort() emits the signal on that strand.
auto log_escape(std::string target) {
  return [target = std::move(target)](std::exception_ptr escaped) {
    // A null pointer means the task completed normally.
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;  // aborted by its owner
      TRYX_ERROR(target, "background task failed: {}", e.what());
    } catch (const std::exception& e) {
      TRYX_ERROR(target, "background task failed: {}", e.what());
    } catch (...) {
      TRYX_ERROR(target, "background task failed with an unknown exception");
    }
  };
}

}  // namespace

void spawn_logged(std::string target, asio::awaitable<void> task) {
  asio::co_spawn(shared_runtime().workers(), std::move(task), log_escape(std::move(target)));
}

std::shared_ptr<TaskHandle::State> TaskHandle::new_state() {
  return std::make_shared<State>(asio::make_strand(shared_runtime().workers()));
}

TaskHandle TaskHandle::start(std::string target, std::shared_ptr<State> state, asio::awaitable<void> task) {
  // The task runs on the same strand that abort() posts to, so the signal is never emitted while
  // the task is running a step.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), log_escape(std::move(target))));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void TaskHandle::abort() const {
  // The exchange lets only the first call post; an empty handle does nothing. aborted() turns true
  // here, before the signal is emitted.
  if (!state_ || state_->aborted.exchange(true, std::memory_order_acq_rel)) return;
  // The signal is not thread-safe: it is emitted on the task's own strand.
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tryx::bus
