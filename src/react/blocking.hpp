// Runs a blocking function on the shared runtime's blocking pool and awaits its result.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.hpp"

namespace tryx::react {

// The function gets a stop token that fires when the awaiting coroutine is cancelled; a function that
// watches it can end early. The awaiting coroutine resumes on its own executor when the function returns.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
asio::awaitable<R> run_blocking(F fn) {
  auto stop = std::make_shared<std::stop_source>();
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [stop, fn = std::move(fn)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(shared_runtime().blocking(), [stop, fn = std::move(fn), handler = std::move(handler),
                                                 work = std::move(work)]() mutable {
          R result = fn(stop->get_token());
          auto executor = work.get_executor();
          asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace tryx::react
