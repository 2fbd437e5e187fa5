// A waiting coroutine's completion handler (signature void(std::error_code)) with its type erased, so that
// queues of waiters can hold it and complete it later, from any thread, through its own executor.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace tryx {

class PostedCompletion {
 public:
  virtual ~PostedCompletion() = default;
  // Posts the handler with `ec` to its associated executor (never runs it inline). Call once.
  virtual void complete(std::error_code ec) = 0;
};

namespace detail {

// Keeps the handler's executor busy until the handler has run.
template <class Handler>
class PostedCompletionOf final : public PostedCompletion {
 public:
  explicit PostedCompletionOf(Handler h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(std::error_code ec) override {
    auto executor = work_.get_executor();
    asio::post(executor, [h = std::move(handler_), ec, w = std::move(work_)]() mutable {
      w.reset();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

template <class Handler>
std::unique_ptr<PostedCompletion> make_posted_completion(Handler handler) {
  return std::make_unique<detail::PostedCompletionOf<Handler>>(std::move(handler));
}

}  // namespace tryx
