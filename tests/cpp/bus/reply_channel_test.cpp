// A streamed query's reply channel: more chunks than it holds flow while the sender runs, the end comes
// after them, and sends after the end or after the reader left fail instead of blocking.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "bus/reply_channel.hpp"

namespace tryx::bus {
namespace {

TEST(ReplyChannel, ForwardsMoreThanItsCapacityWhileTheSenderRuns) {
  asio::thread_pool pool(1);
  auto channel = std::make_shared<ReplyChannel>(pool.get_executor());
  std::thread sender([channel] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(channel->send(std::to_string(i)));
    channel->finish(BusError::query("late"));
  });
  auto read = asio::co_spawn(
      pool,
      [channel]() -> asio::awaitable<std::pair<std::vector<std::string>, std::optional<BusError>>> {
        std::vector<std::string> texts;
        while (auto item = co_await channel->receive()) {
          if (auto* text = std::get_if<std::string>(&*item)) {
            texts.push_back(*text);
            continue;
          }
          co_return std::pair{texts, std::get<StreamEnd>(*item).error};
        }
        co_return std::pair{texts, std::optional<BusError>{}};
      },
      asio::use_future);
  auto [texts, error] = read.get();
  sender.join();
  ASSERT_EQ(texts.size(), 40u);
  EXPECT_EQ(texts.front(), "0");
  EXPECT_EQ(texts.back(), "39");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "Query error: late");
  EXPECT_FALSE(channel->send("after the end"));
}

TEST(ReplyChannel, ClosingReleasesABlockedSender) {
  asio::thread_pool pool(1);
  auto channel = std::make_shared<ReplyChannel>(pool.get_executor());
  std::atomic<int> accepted{0};
  auto sends = std::async(std::launch::async, [channel, &accepted] {
    while (channel->send("x")) {
      accepted.fetch_add(1);
      accepted.notify_all();
    }
    return accepted.load();
  });
  // Closed once the channel is full, when the next send blocks (or is about to).
  for (int seen = accepted.load(); seen < static_cast<int>(ReplyChannel::kCapacity); seen = accepted.load()) {
    accepted.wait(seen);
  }
  channel->close();
  EXPECT_EQ(sends.get(), static_cast<int>(ReplyChannel::kCapacity));
}

}  // namespace
}  // namespace tryx::bus
