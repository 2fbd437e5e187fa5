// The bounded channel behind LlmStream: the 32-item backpressure, a dropped receiver, a cancelled wait.
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"

namespace tryx::llm {
namespace {

LlmStreamItem text(int i) { return LlmStreamItem(LlmStreamEvent(TextEvent{std::to_string(i)})); }

TEST(StreamChannel, SenderWaitsAtCapacityAndLosesNothing) {
  auto [sender, stream] = make_llm_stream(32);
  std::atomic<int> sent{0};
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 40; ++i) {
      if (!s.send(text(i))) break;
      ++sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent.load(), 32);  // the 33rd send waits for room
  auto items = testing::drain(stream);
  producer.join();
  ASSERT_EQ(items.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(std::get<TextEvent>(items[static_cast<std::size_t>(i)].value()).text, std::to_string(i));
}

TEST(StreamChannel, DroppedReceiverReleasesAWaitingSender) {
  auto [sender, stream] = make_llm_stream(1);
  ASSERT_TRUE(sender.send(text(0)));
  std::thread dropper([s = std::move(stream)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LlmStream gone = std::move(s);
  });
  EXPECT_FALSE(sender.send(text(1)));  // blocked until the receiver went away
  EXPECT_TRUE(sender.receiver_gone());
  dropper.join();
}

TEST(StreamChannel, EmptyAndPreloadedStreams) {
  LlmStream empty;
  EXPECT_TRUE(testing::drain(empty).empty());
  auto preloaded = LlmStream::from_items({text(1), LlmStreamItem(fail(LlmError::other("x")))});
  auto items = testing::drain(preloaded);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].error(), LlmError::other("x"));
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
