// Drives the LLM vendor client against a chat server for bench_llm.py: whole calls per second and streamed
// chunks per second, printed as one JSON line.
//
// Usage: bench_llm_client --base-url URL --mode whole|stream --calls N [--concurrency C]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "llm/vendor.hpp"

using namespace tryx::llm;

namespace {

// Splits a fixed number of calls among coroutines that all run on the main thread, inside one
// io_context. Each worker starts its next call only when the last one has finished, so the
// concurrency is the number of calls in flight. The workers hold references to one client and one
// Tally in main, which reads the counts once the context has run out of work.
struct Tally {
  std::atomic<long> calls{0};
  std::atomic<long> chunks{0};
  std::atomic<long> failures{0};
};

asio::awaitable<void> worker(VendorClient& client, bool stream, long calls, Tally& tally) {
  std::vector<LlmMessage> conversation{UserMessage{"Say hello"}};
  ToolSnapshot snapshot;
  for (long i = 0; i < calls; ++i) {
    // Built anew on each pass because the call below takes the request by move.
    LlmRequest request{"bench-model", "", {}, {}, {}, {}};
    if (!stream) {
      auto result = co_await client.chat(std::move(request), conversation, snapshot);
      (result.ok() ? tally.calls : tally.failures)++;
      continue;
    }
    auto started = co_await client.chat_stream(std::move(request), conversation, snapshot);
    if (!started.ok()) {
      tally.failures++;
      continue;
    }
    // Reads the stream to its end before the next call; an item that holds an error adds no chunk.
    while (auto item = co_await started->next()) {
      if (item->ok()) tally.chunks++;
    }
    tally.calls++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base_url, mode = "whole";
  long calls = 1000, concurrency = 1;
  // Flags and values are read in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--base-url") base_url = argv[i + 1];
    if (flag == "--mode") mode = argv[i + 1];
    if (flag == "--calls") calls = std::atol(argv[i + 1]);
    if (flag == "--concurrency") concurrency = std::atol(argv[i + 1]);
  }
  OpenAiProvider client(base_url, "bench-model", "sk-bench");
  Tally tally;
  asio::io_context context;
  auto start = std::chrono::steady_clock::now();
  for (long w = 0; w < concurrency; ++w) {
    // The first workers take the remainder: 10 calls over 3 workers gives shares of 4, 3 and 3.
    long share = calls / concurrency + (w < calls % concurrency ? 1 : 0);
    asio::co_spawn(context, worker(client, mode == "stream", share, tally), asio::detached);
  }
  context.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"calls\":%ld,\"chunks\":%ld,\"failures\":%ld,\"seconds\":%.6f}\n", tally.calls.load(),
              tally.chunks.load(), tally.failures.load(), seconds);
  return tally.failures.load() == 0 ? 0 : 1;
}
