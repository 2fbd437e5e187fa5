// Runs a blocking function on the shared runtime's blocking pool, telling it when the awaiting coroutine is
// cancelled, so that a function that can stop early (the shell tool) does.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.hpp"

namespace tryx::react {

// Like tryx::run_blocking, with a stop token that fires when the awaiting coroutine is cancelled; the
// coroutine still waits for `fn` to return. Pass a named function object (GCC 12 destroys a closure
// temporary inside a co_await operand twice).
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
asio::awaitable<R> run_blocking_stoppable(F fn) {
  auto stop = std::make_shared<std::stop_source>();
  std::optional<R> result;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      // Captures by reference only: GCC 12 destroys this closure (a temporary in the co_await operand) twice.
      [&fn, &result, &stop_ref = stop](auto handler) {
        auto stop = stop_ref;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(shared_runtime().user_code(),
                   [&fn, &result, stop, home = std::move(home), handler = std::move(handler)]() mutable {
                     std::exception_ptr error;
                     try {
                       result.emplace(fn(stop->get_token()));
                     } catch (const abi::__forced_unwind&) {
                       throw;
                     } catch (...) {
                       error = std::current_exception();
                     }
                     asio::dispatch(home, [handler = std::move(handler), error]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(error);
                     });
                   });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tryx::react
