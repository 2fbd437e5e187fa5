// Publishing and subscribing between two sessions over loopback TCP, and within one session.
#include <gtest/gtest.h>

#include <algorithm>

#include "zenoh_test_util.hpp"

namespace tryx::zenoh::testing {
namespace {

using PubSub = TwoSessions;

TEST_F(PubSub, PutsReachTheOtherSessionsSubscriberInOrder) {
  auto subscriber = a().declare_subscriber("demo/pubsub/**");
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(await_subscription(b(), "demo/pubsub/probe", *subscriber));

  auto publisher = b().declare_publisher("demo/pubsub/x/y");
  ASSERT_TRUE(publisher);
  const Bytes binary{0x00, 0xFF, 0x80, 0x0A};
  // Within one batch: a fragmented sample may be dropped on a busy link (the layer's default congestion
  // control drops rather than blocks), which would make this test depend on the machine's load.
  Bytes large(30000, 0x5A);
  large[20000] = 0xC3;
  for (const Bytes& payload : {Bytes{}, binary, large}) ASSERT_TRUE(publisher->put(payload));

  for (const Bytes& expected : {Bytes{}, binary, large}) {
    SCOPED_TRACE(expected.size());
    auto got = subscriber->samples().recv_for(10s);
    ASSERT_TRUE(got.has_item());
    EXPECT_EQ(got.item->key, "demo/pubsub/x/y");
    EXPECT_EQ(got.item->payload, text_of(expected));
    // Counted block by block as it was copied: up to the first byte that is not ASCII.
    const auto first_high = std::find_if(expected.begin(), expected.end(), [](std::uint8_t b) { return b >= 0x80; });
    EXPECT_EQ(got.item->ascii_prefix, static_cast<std::size_t>(first_high - expected.begin()));
  }
}

TEST_F(PubSub, ASessionsOwnSubscriberReceivesItsOwnPuts) {
  auto subscriber = a().declare_subscriber("demo/self");
  auto publisher = a().declare_publisher("demo/self");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(publisher->put(bytes_of("mine")));
  auto got = subscriber->samples().try_recv();  // local delivery happens inside the put
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.item->payload, "mine");
}

TEST_F(PubSub, UndeclaringEndsTheChannelAfterItsQueuedSamples) {
  auto subscriber = a().declare_subscriber("demo/undeclare");
  auto publisher = a().declare_publisher("demo/undeclare");
  ASSERT_TRUE(subscriber && publisher);
  for (const char* text : {"one", "two"}) ASSERT_TRUE(publisher->put(bytes_of(text)));
  FifoReceiver<Sample> samples = subscriber->samples();
  std::move(*subscriber).undeclare();
  ASSERT_TRUE(publisher->put(bytes_of("after")));
  EXPECT_EQ(samples.recv()->payload, "one");
  EXPECT_EQ(samples.recv()->payload, "two");
  EXPECT_EQ(samples.recv_for(5s).status, RecvStatus::closed);
}

TEST_F(PubSub, PublisherUndeclaredOrOfAClosedSessionFailsItsPut) {
  auto publisher = b().declare_publisher("demo/closed");
  ASSERT_TRUE(publisher);
  b_.reset();
  auto put = publisher->put(bytes_of("late"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::put);
  EXPECT_FALSE(put.error().message.empty());
  std::move(*publisher).undeclare();
  EXPECT_EQ(publisher->put(bytes_of("gone")).error().kind, ErrorKind::argument);
}

}  // namespace
}  // namespace tryx::zenoh::testing
