// The delivery channel: order and end, the bounded room that blocks the sender, and coroutine waits that
// time out or are cancelled without losing an item.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "cancelled_on_the_way.hpp"
#include "common/runtime.hpp"
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

using namespace std::chrono_literals;

// n ends up both in the key and as the single payload byte: sample(3) has the key k/3 and a
// payload holding the byte 3.
Sample sample(int n) { return Sample{"k/" + std::to_string(n), std::string(1, static_cast<char>(n)), 0}; }

// Runs `receiver.recv_async...` on the shared runtime and hands back its result.
template <class Make>
std::future<Received<Sample>> spawn_receive(Make make, asio::cancellation_slot slot = {}) {
  // The handler can run after this function has returned, so it shares ownership of the promise.
  auto promise = std::make_shared<std::promise<Received<Sample>>>();
  auto future = promise->get_future();
  // make() is called right here, on the caller's thread, and only the wait it returns runs on the
  // workers. The by-reference captures in the tests' lambdas are therefore used before
  // spawn_receive returns.
  asio::co_spawn(shared_runtime().workers(), make(),
                 asio::bind_cancellation_slot(slot, [promise](std::exception_ptr error, Received<Sample> got) {
                   if (error) promise->set_exception(error);
                   else promise->set_value(std::move(got));
                 }));
  return future;
}

TEST(ZenohFifo, DeliversInOrderThenEndsAfterTheLastQueuedItem) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
  state->push(sample(1));
  state->push(sample(2));
  state->close();
  // Closed but not ended: two items are still queued, and the end shows only once both are taken.
  EXPECT_FALSE(receiver.ended());
  EXPECT_EQ(receiver.recv()->key, "k/1");
  EXPECT_EQ(receiver.recv_for(0ms).item->key, "k/2");
  EXPECT_TRUE(receiver.ended());
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::closed);
  EXPECT_EQ(receiver.recv_for(1h).status, RecvStatus::closed);
}

TEST(ZenohFifo, BlockingReceiveTimesOutAndWakesForALaterItem) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  EXPECT_EQ(receiver.recv_for(20ms).status, RecvStatus::timeout);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    state->push(sample(3));
  });
  // Adding the largest duration to the current time would overflow, so this checks that such a
  // limit still waits for the item sent about 20 ms later.
  auto got = receiver.recv_for(std::chrono::nanoseconds::max());
  sender.join();
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.item->key, "k/3");
}

TEST(ZenohFifo, AFullChannelBlocksTheSenderUntilRoomIsMade) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  // The remainder keeps n within one byte, from 0 to 199; repeated keys do no harm, as this test
  // only counts items.
  for (std::size_t i = 0; i < kFifoCapacity; ++i) state->push(sample(static_cast<int>(i % 200)));
  std::atomic<bool> pushed{false};
  std::thread sender([&] {
    state->push(sample(255));
    pushed = true;
  });
  // This gives the sender time to reach the full channel. If it starts late, pushed is still false
  // and the check holds as well.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(receiver.queued(), kFifoCapacity);
  ASSERT_TRUE(receiver.try_recv().has_item());
  sender.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(receiver.queued(), kFifoCapacity);
}

TEST(ZenohFifo, ReleasingEveryReceiverFreesABlockedSenderAndDropsItems) {
  auto state = std::make_shared<FifoState<Sample>>();
  std::optional<FifoReceiver<Sample>> receiver(std::in_place, state);
  auto copy = *receiver;
  for (std::size_t i = 0; i < kFifoCapacity; ++i) state->push(sample(1));
  std::thread sender([&] { state->push(sample(2)); });
  receiver.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(copy.queued(), kFifoCapacity);  // one copy still receives: the sender still waits
  // Assigning a receiver of another channel lets go of the last one on state, which frees the
  // sender.
  copy = FifoReceiver<Sample>(std::make_shared<FifoState<Sample>>());
  sender.join();
  EXPECT_EQ(state->size(), 0u);
  state->push(sample(3));
  EXPECT_EQ(state->size(), 0u);
}

TEST(ZenohFifo, CoroutineReceivesItemsAndTheEnd) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  auto first = spawn_receive([&] { return receiver.recv_async(); });
  // The pause lets the coroutine suspend first, so that the push has to wake it rather than find
  // it not yet started.
  std::this_thread::sleep_for(10ms);
  state->push(sample(4));
  auto got = first.get();
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.item->key, "k/4");

  auto end = spawn_receive([&] { return receiver.recv_async_for(1h); });
  state->close();
  EXPECT_EQ(end.get().status, RecvStatus::closed);
}

TEST(ZenohFifo, AWaitOutlivesTheReceiverItCameFrom) {
  auto state = std::make_shared<FifoState<Sample>>();
  std::optional<FifoReceiver<Sample>> receiver(std::in_place, state);
  // The wait is created but not started; it has to keep the channel state by itself, as the
  // receiver goes away before it runs.
  auto wait = receiver->recv_async();
  receiver.reset();
  auto got = spawn_receive([&] { return std::move(wait); });
  state->push(sample(7));
  ASSERT_TRUE(got.get().has_item());
}

TEST(ZenohFifo, CoroutineWaitTimesOut) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  EXPECT_EQ(spawn_receive([&] { return receiver.recv_async_for(30ms); }).get().status, RecvStatus::timeout);
  state->push(sample(5));
  auto got = spawn_receive([&] { return receiver.recv_async_for(0ms); }).get();
  ASSERT_TRUE(got.has_item());  // a queued item wins even with no time at all
  EXPECT_EQ(got.item->key, "k/5");
}

TEST(ZenohFifo, CancelledWaitEndsAndLosesNothing) {
  auto state = std::make_shared<FifoState<Sample>>();
  FifoReceiver<Sample> receiver(state);
  // Each signal is kept to the end of the test, so its slot stays valid while the coroutine is
  // bound to it.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  // The plus turns each lambda into a plain function pointer; two lambdas have different types and
  // could not share one initializer list.
  for (auto make : {+[](const FifoReceiver<Sample>& r) { return r.recv_async(); },
                    +[](const FifoReceiver<Sample>& r) { return r.recv_async_for(1h); }}) {
    auto signal = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
    auto waiting = spawn_receive([&] { return make(receiver); }, signal->slot());
    std::this_thread::sleep_for(20ms);
    // Emitted on the runtime, as a cancelling task would.
    asio::post(shared_runtime().workers(), [signal] { signal->emit(asio::cancellation_type::terminal); });
    // Cancellation arrives as a status and not as an exception, so get() does not throw here.
    EXPECT_EQ(waiting.get().status, RecvStatus::cancelled);
  }
  // A cancelled waiter still registered would swallow this item; finding it in the queue shows
  // that neither wait took it.
  state->push(sample(6));
  EXPECT_EQ(receiver.try_recv().item->key, "k/6");
}

// A waiting task that goes on after a cancellation (as the Python iterators' do) and is cancelled on its way to
// the wait: the wait ends at once and takes nothing.
TEST(ZenohFifo, WaitCancelledBeforeItStartsEndsAtOnce) {
  for (auto make : {+[](const FifoReceiver<Sample>& r) { return r.recv_async(); },
                    +[](const FifoReceiver<Sample>& r) { return r.recv_async_for(1h); }}) {
    asio::io_context io;  // outlives the channel
    auto state = std::make_shared<FifoState<Sample>>();
    FifoReceiver<Sample> receiver(state);
    // The helper hands back an empty optional when the wait has not finished, so a stuck waiter
    // fails the test instead of hanging it.
    auto ended = testing::wait_cancelled_on_the_way<Received<Sample>>(io, [&] { return make(receiver); });
    ASSERT_TRUE(ended.has_value()) << "the cancelled waiter is still waiting";
    EXPECT_EQ(ended->value.status, RecvStatus::cancelled);
    state->push(sample(7));
    EXPECT_EQ(receiver.try_recv().item->key, "k/7");
  }
}

}  // namespace
}  // namespace tryx::zenoh
