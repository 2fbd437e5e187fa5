// The bounded channel behind LlmStream: the 32-item backpressure, a dropped receiver, a cancelled wait.
#include <atomic>
#include <chrono>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"

namespace tryx::llm {
namespace {

using testing::run_async;

LlmStreamItem text(int i) { return LlmStreamItem(LlmStreamEvent(TextEvent{std::to_string(i)})); }

// The sender never blocks: it learns that the channel is full and is woken once the consumer makes room.
TEST(StreamChannel, FullChannelWakesTheSenderWhenThereIsRoom) {
  auto [sender, stream] = make_llm_stream(32);
  std::atomic<int> wakes{0};
  sender.on_wake([&] { ++wakes; }, [] {});
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(sender.send(text(i)));
  EXPECT_FALSE(sender.full());
  ASSERT_TRUE(sender.send(text(31)));
  EXPECT_TRUE(sender.full());
  // A sender past the room still loses nothing (a reader may have decoded more than fits).
  ASSERT_TRUE(sender.send(text(32)));
  EXPECT_EQ(wakes.load(), 0);
  auto first = run_async(stream.next());
  EXPECT_EQ(wakes.load(), 0);  // 32 still queued
  auto second = run_async(stream.next());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_FALSE(sender.full());
  sender.close();
  auto rest = testing::drain(stream);
  ASSERT_EQ(rest.size(), 31u);
  EXPECT_EQ(std::get<TextEvent>(first->value()).text, "0");
  EXPECT_EQ(std::get<TextEvent>(rest.back().value()).text, "32");
  EXPECT_EQ(wakes.load(), 1);  // woken only when it had asked
}

TEST(StreamChannel, DroppedReceiverTellsTheSenderOnce) {
  auto [sender, stream] = make_llm_stream(1);
  std::atomic<int> gone{0};
  sender.on_wake([] {}, [&] { ++gone; });
  ASSERT_TRUE(sender.send(text(0)));
  EXPECT_TRUE(sender.full());
  { LlmStream dropped = std::move(stream); }
  EXPECT_EQ(gone.load(), 1);
  EXPECT_FALSE(sender.send(text(1)));
  EXPECT_FALSE(sender.full());
  EXPECT_TRUE(sender.receiver_gone());
}

TEST(StreamChannel, EmptyAndPreloadedStreams) {
  LlmStream empty;
  EXPECT_TRUE(testing::drain(empty).empty());
  auto preloaded = LlmStream::from_items({text(1), LlmStreamItem(fail(LlmError::other("x")))}, Usage{5, 2, 7, {}});
  auto items = testing::drain(preloaded);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].error(), LlmError::other("x"));
  ASSERT_TRUE(preloaded.usage().has_value());
  EXPECT_EQ(preloaded.usage()->total_tokens, 7u);
  EXPECT_FALSE(empty.usage().has_value());
}

asio::awaitable<void> next_into(LlmStream& stream, std::optional<std::optional<LlmStreamItem>>& out) {
  auto item = co_await stream.next();
  out.emplace(std::move(item));
}

TEST(StreamChannel, CancelledWaitEndsAndKeepsLaterItems) {
  auto [sender, stream] = make_llm_stream(32);
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<std::optional<LlmStreamItem>> got;
  asio::co_spawn(context, next_into(stream, got), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer timer(context, std::chrono::milliseconds(50));
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  ASSERT_TRUE(sender.send(text(7)));
  sender.close();
  auto items = testing::drain(stream);
  ASSERT_EQ(items.size(), 1u);
}

}  // namespace
}  // namespace tryx::llm
