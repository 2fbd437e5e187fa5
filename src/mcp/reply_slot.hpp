// The slot in which one request waits for its reply: settled once (by the reply, the time limit, a close or
// a cancellation), awaited once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/records.hpp"

namespace tryx::mcp {

// What the read loop hands to the request waiting for one id.
struct ReplyOutcome {
  std::optional<JsonRpcResponse> reply;
  std::optional<McpError> error;
};

// One request's reply slot, settled once by the read loop, the time limit, a close or a cancellation. The
// waiting coroutine is resumed through its own executor by dispatch: on a runtime thread whose strand is free
// that happens at once, on the settling thread, with no trip through the runtime's queue.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  void settle(ReplyOutcome outcome, bool resume_inline = true) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->resume(take(), resume_inline);
  }

  asio::awaitable<ReplyOutcome> wait() {
    auto self = shared_from_this();
    auto initiate = [self](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<ReplySlot>(self)](asio::cancellation_type) {
          if (auto pending = weak.lock()) {
            pending->settle(ReplyOutcome{std::nullopt, McpError::transport(TransportError::io("request abandoned"))},
                            false);
          }
        });
      }
      std::unique_lock lock(self->mutex_);
      if (self->outcome_) {
        lock.unlock();
        WaiterFor<decltype(handler)>(std::move(handler)).resume(self->take(), false);
        return;
      }
      self->waiter_ = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ReplyOutcome)>(std::move(initiate),
                                                                                               asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(ReplyOutcome outcome, bool resume_inline) = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume(ReplyOutcome outcome, bool resume_inline) override {
      auto executor = asio::get_associated_executor(handler);
      auto complete = [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        // On the handler's own executor, where its cancellation slot may be touched.
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(outcome));
      };
      if (resume_inline) {
        asio::dispatch(executor, std::move(complete));
      } else {
        asio::post(executor, std::move(complete));
      }
    }
    Handler handler;
  };

  ReplyOutcome take() {
    std::lock_guard lock(mutex_);
    return std::move(*outcome_);
  }

  std::mutex mutex_;
  std::optional<ReplyOutcome> outcome_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace tryx::mcp
