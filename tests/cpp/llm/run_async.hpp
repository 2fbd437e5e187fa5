// Running the LLM client's coroutines to completion from a test.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "llm/provider.hpp"

namespace tryx::llm::testing {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

// Runs `work` on a private io_context until it completes.
template <class T>
T run_async(asio::awaitable<T> work) {
  asio::io_context context;
  std::optional<T> out;
  asio::co_spawn(context, store_result(std::move(work), out), asio::detached);
  context.run();
  return std::move(*out);
}

inline asio::awaitable<std::vector<LlmStreamItem>> collect_stream(LlmStream& stream) {
  std::vector<LlmStreamItem> items;
  while (auto item = co_await stream.next()) items.push_back(std::move(*item));
  co_return items;
}

inline std::vector<LlmStreamItem> drain(LlmStream& stream) { return run_async(collect_stream(stream)); }

}  // namespace tryx::llm::testing
