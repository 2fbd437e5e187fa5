// The bus over a real Zenoh session: publish and subscribe, queries, the serving loop and its streams.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/detached.hpp>

#include "bus/callable.hpp"
#include "bus/publisher.hpp"
#include "bus/query.hpp"
#include "bus/queryable.hpp"
#include "bus/session.hpp"
#include "bus/subscriber.hpp"
#include "bus/text_payload.hpp"
#include "common/runtime.hpp"
#include "cancelled_on_the_way.hpp"

namespace tryx::bus {
namespace {

using namespace std::chrono_literals;

// Bridges a coroutine to the synchronous test body: the task runs on the shared workers and the
// calling thread blocks until its value arrives. The promise lives in this stack frame, which the
// blocked get() keeps in place while the coroutine refers to it.
template <class T>
T run(asio::awaitable<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(
      shared_runtime().workers(),
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
        T value = co_await std::move(task);
        result.set_value(std::move(value));
      },
      asio::detached);
  return future.get();
}

// One session serves the whole suite, so tests share whatever is declared on it and stay apart
// through their keys. Code that uses the session must be finished before the suite is torn down.
class BusSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The listen list is present but empty, which the configuration text writes out as no
    // endpoints; leaving it absent would hand the choice to Zenoh's defaults.
    auto opened = open_bus_session(BusConfig{"peer", std::vector<std::string>{}, std::vector<std::string>{}, {}});
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    session_ = new zenoh::Session(std::move(*opened).into_session());
  }
  // The pointer is cleared before the delete, and deleting null is harmless, so this also works
  // when opening the session failed.
  static void TearDownTestSuite() { delete std::exchange(session_, nullptr); }

  static const zenoh::Session& session() { return *session_; }

  // Key expressions unique to each test, so that tests never hear each other.
  std::string key(std::string_view leaf) const {
    // In StartSequences, for example, the leaf "q" gives tryx/test/StartSequences/q.
    return std::string("tryx/test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" +
           std::string(leaf);
  }

  // Every reply to a raw query, as the messaging layer delivers it.
  static std::vector<zenoh::Reply> raw_get(const std::string& key, std::string_view text) {
    // The encoded bytes stay in a local variable because the options take a view of them, not a
    // copy.
    auto payload = encode_payload(text);
    zenoh::GetOptions options;
    options.payload = zenoh::BytesView(*payload);
    // Without this Zenoh may merge replies that carry the same key, and the tests that count two
    // or three replies on one key would see fewer.
    options.consolidation = zenoh::Consolidation::none;
    options.timeout = 5000ms;
    auto replies = session().get(key, options);
    EXPECT_TRUE(replies.ok());
    std::vector<zenoh::Reply> out;
    while (auto reply = replies->recv()) out.push_back(std::move(*reply));
    return out;
  }

  // A call as Query.query_text and Caller.call_text make it: sent at once, its outcome handed over by callback.
  static Result<std::string, BusError> call(const std::string& key, std::string_view text,
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // The callback holds a reference to this local promise, which is sound because get() does not
    // return before the outcome is set. It relies on the callback running exactly once: a second
    // set_value would throw, and no call at all would block the test.
    std::promise<Result<std::string, BusError>> outcome;
    auto called = outcome.get_future();
    // The BusQuery is a temporary that is gone before get() starts waiting, so the pending call
    // has to live on without it.
    BusQuery{key, session()}.start_call(text, timeout, [&outcome](Result<std::string, BusError> result) {
      outcome.set_value(std::move(result));
    });
    return called.get();
  }

  // Error replies carry their text as raw bytes, while good replies carry a TextPayload. The
  // decoded result is taken without a check, so a good reply passed here must hold a valid
  // payload.
  static std::string text_of(const zenoh::Reply& reply) {
    if (!reply.ok) return std::string(reply.payload.begin(), reply.payload.end());
    return *decode_payload(reply.payload);
  }

 private:
  static inline zenoh::Session* session_ = nullptr;
};

// The mode is valid, so the failure comes from the listen endpoint and surfaces when the session
// is opened.
TEST_F(BusSessionTest, ARefusedConfigurationIsASessionError) {
  auto opened = open_bus_session(BusConfig{"peer", {}, std::vector<std::string>{"not a locator"}, {}});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().display().rfind("Session error: ", 0), 0u) << opened.error().display();
}

// Three samples go out in order: an empty text, twelve foreign bytes and a long text. The reader
// gets the first and third, and the last zero wait shows that the foreign sample left nothing
// behind in the queue.
TEST_F(BusSessionTest, SubscriberReceivesTextsAndSkipsForeignPayloads) {
  auto subscriber = BusSubscriber::create(session(), key("t"));
  ASSERT_TRUE(subscriber.ok());
  BusSession bus(session());
  ASSERT_TRUE(bus.publish(key("t"), "").ok());
  // A plain put by a program that does not speak TextPayload.
  auto raw = session().declare_publisher(key("t"));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw->put(zenoh::bytes_of("hello world!")).ok());
  const std::string long_text(1000, 'z');
  ASSERT_TRUE(bus.publish(key("t"), long_text).ok());

  // An empty text is a real message and must stay distinct from nullopt, which stands for no
  // message in time.
  EXPECT_EQ(run(subscriber->recv()), std::optional<std::string>(""));
  EXPECT_EQ(run(subscriber->recv_timeout(5s)), std::optional<std::string>(long_text));
  EXPECT_EQ(run(subscriber->recv_timeout(0ms)), std::nullopt);
}

TEST_F(BusSessionTest, ZeroTimeOutTakesAQueuedSample) {
  auto subscriber = BusSubscriber::create(session(), key("t"));
  ASSERT_TRUE(subscriber.ok());
  ASSERT_TRUE((BusPublisher{key("t"), session()}.publish("queued").ok()));
  // A zero wait does not give delivery any time, so the sample needs this pause to reach the queue
  // first.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run(subscriber->recv_timeout(0ms)), std::optional<std::string>("queued"));
}

// UINT64_MAX does not fit a signed 64-bit count of milliseconds and would turn into -1 if simply
// cast, a wait that is over before it starts. Such values become kMaxWait, while 1500 passes
// through unchanged.
TEST(WaitFromMs, HugeTimeOutsAreClamped) {
  EXPECT_EQ(wait_from_ms(UINT64_MAX), kMaxWait);
  EXPECT_EQ(wait_from_ms(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(query_timeout_from_ms(UINT64_MAX), std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait));
}

// The three keys break Zenoh's key rules through an empty chunk, an empty key and a trailing
// slash. The error kind depends on who refuses: publishing reports a session error, subscribing a
// subscriber error and declaring a queryable a query error.
TEST_F(BusSessionTest, InvalidKeysAreRefusedWithTheLayersText) {
  EXPECT_EQ((BusPublisher{"a//b", session()}.publish("x").error().display().rfind("Session error: ", 0)), 0u);
  EXPECT_EQ(BusSubscriber::create(session(), "").error().display().rfind("Subscriber error: ", 0), 0u);
  // Construction accepts the bad key; the refusal comes from declare.
  BusQueryable queryable("a/b/");
  EXPECT_EQ(queryable.declare(session()).error().display().rfind("Query error: ", 0), 0u);
}

// A successful start uses up the declaration, so a second start reports "Not connected" although
// the queryable is serving. After another declare the declaration is there again, and the start is
// then refused as "Already started". The missing declaration is thus reported ahead of the running
// task.
TEST_F(BusSessionTest, StartSequences) {
  BusQueryable queryable(key("q"));
  queryable.set_handler(echo_handler());
  EXPECT_EQ(queryable.start().error().display(), "Not connected");
  ASSERT_TRUE(queryable.declare(session()).ok());
  ASSERT_TRUE(queryable.start().ok());
  EXPECT_EQ(queryable.start().error().display(), "Not connected");
  ASSERT_TRUE(queryable.declare(session()).ok());
  EXPECT_EQ(queryable.start().error().display(), "Already started");
  // The first serving task goes on answering.
  auto answer = call(key("q"), "ping");
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(*answer, "ping");
}

// Goes from no replier to two on the same key, then to a query without a session. A raw query sees
// both replies, while a call settles for a single one.
TEST_F(BusSessionTest, QueriesWithOneSeveralAndNoRepliers) {
  auto none = call(key("q"), "x", 300ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "Query error: No replies received \u2014 query may have timed out or no callable is listening");

  BusQueryable first(key("q")), second(key("q"));
  first.set_handler(echo_handler());
  second.set_handler([](std::string) -> asio::awaitable<Result<zenoh::Buffer, BusError>> {
    co_return reply_payload("other");
  });
  for (auto* q : {&first, &second}) {
    ASSERT_TRUE(q->declare(session()).ok());
    ASSERT_TRUE(q->start().ok());
  }
  auto replies = raw_get(key("q"), "hi");
  ASSERT_EQ(replies.size(), 2u);
  auto answer = call(key("q"), "");
  ASSERT_TRUE(answer.ok());
  // Either replier may be the first to answer, so both the echoed empty text and "other" are
  // right.
  EXPECT_TRUE(*answer == "" || *answer == "other");
  EXPECT_FALSE((BusQuery{key("q"), std::nullopt}.stream("x").ok()));
  std::optional<Result<std::string, BusError>> unsent;
  // With no session the callback runs before start_call returns, which is why the result can be
  // read on the next line without waiting.
  BusQuery{key("q"), std::nullopt}.start_call("x", std::nullopt, [&unsent](auto result) { unsent = std::move(result); });
  ASSERT_TRUE(unsent && !*unsent);
  EXPECT_EQ(unsent->error().display(), "Not connected");
}

TEST_F(BusSessionTest, ACallCutByItsTimeOutHearsNoReply) {
  // The layer's own "Timeout" error reply is no replier's answer: the call says that nothing answered in time.
  BusQueryable slow(key("q"));
  // The 30 s wait is a hundred times the caller's 300 ms, so the reply cannot win the race. The
  // timer suspends the coroutine instead of blocking a worker thread.
  slow.set_handler([](std::string request) -> asio::awaitable<Result<zenoh::Buffer, BusError>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return reply_payload(request);
  });
  ASSERT_TRUE(slow.declare(session()).ok());
  ASSERT_TRUE(slow.start().ok());
  auto cut = call(key("q"), "x", 300ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(),
            "Query error: No replies received \u2014 query may have timed out or no callable is listening");
}

// Each layer puts its own prefix in front: the handler's "Query error: boom" becomes "Handler
// error: Query error: boom" in the reply, and the call adds another "Query error: ".
TEST_F(BusSessionTest, HandlerErrorsAndBadRequestsGetErrorReplies) {
  BusQueryable queryable(key("q"));
  queryable.set_handler(
      [](std::string) -> asio::awaitable<Result<zenoh::Buffer, BusError>> { co_return fail(BusError::query("boom")); });
  ASSERT_TRUE(queryable.declare(session()).ok());
  ASSERT_TRUE(queryable.start().ok());

  auto replies = raw_get(key("q"), "x");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(text_of(replies[0]), "Handler error: Query error: boom");
  // A call hears the handler's failure rather than that nobody listens.
  auto called = call(key("q"), "x");
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().display(), "Query error: Handler error: Query error: boom");

  // A query without a payload, and one whose payload is not a TextPayload.
  zenoh::GetOptions options;
  options.timeout = 5000ms;
  auto bare = session().get(key("q"), options);
  auto reply = bare->recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), "Handler error: Query error: No payload in query");
  // Kept in a named variable so that the bytes are still there when the query is sent.
  auto foreign = zenoh::bytes_of("plain text!!");
  options.payload = foreign;
  auto raw = session().get(key("q"), options);
  reply = raw->recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply).rfind("Handler error: Serialization error: ", 0), 0u);
}

// A stream handler that sends `count` chunks from a thread of its own, as a Python handler does.
StreamQueryHandler counting_handler(std::optional<BusError> failure = std::nullopt) {
  // The captured failure lives in the closure and not in the coroutine frame, so whoever stores
  // this handler must keep it alive until the coroutine has ended.
  return [failure](std::string request, std::shared_ptr<ReplyChannel> replies)
             -> asio::awaitable<std::optional<BusError>> {
    const int count = std::stoi(request);
    std::promise<void> done;
    auto finished = done.get_future();
    // The posted job refers to locals of the coroutine frame. That holds because the coroutine
    // does not go past its loop until done is set, which is the job's last step.
    asio::post(shared_runtime().blocking(), [&] {
      for (int i = 0; i < count; ++i) replies->send(std::to_string(i));
      done.set_value();
    });
    // The handler's thread blocks on room in the channel; this coroutine waits without a worker thread.
    while (finished.wait_for(0ms) != std::future_status::ready) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Returned after the chunks have been sent, so a failure follows them; nullopt ends the stream
    // normally.
    co_return failure;
  };
}

// A stream gives its chunks in order, then complete once, then exhausted. With a count of 0 the
// very first read is complete.
TEST_F(BusSessionTest, StreamsOfZeroThreeAndFortyChunks) {
  BusQueryable queryable(key("s"));
  queryable.set_stream_handler(counting_handler());
  ASSERT_TRUE(queryable.declare(session()).ok());
  ASSERT_TRUE(queryable.start().ok());
  for (int count : {0, 3, 40}) {
    auto stream = BusQuery{key("s"), session()}.stream(std::to_string(count));
    ASSERT_TRUE(stream.ok());
    std::vector<std::string> texts;
    for (;;) {
      auto next = run((*stream)->next());
      // Leaving on anything but text keeps an unexpected error from looping forever; the check
      // below then reports it.
      if (next.status != QueryStream::Status::text) {
        EXPECT_EQ(next.status, QueryStream::Status::complete);
        break;
      }
      texts.push_back(next.text);
    }
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(texts[i], std::to_string(i));
    EXPECT_EQ(run((*stream)->next()).status, QueryStream::Status::exhausted);
  }
}

// The failure comes as one more reply behind the chunks: request "2" gives "0", "1" and the error,
// three in all.
TEST_F(BusSessionTest, AFailedStreamEndsWithAnErrorReply) {
  BusQueryable queryable(key("s"));
  queryable.set_stream_handler(counting_handler(BusError::query("ValueError: bad")));
  ASSERT_TRUE(queryable.declare(session()).ok());
  ASSERT_TRUE(queryable.start().ok());
  auto replies = raw_get(key("s"), "2");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(text_of(replies[1]), "1");
  EXPECT_FALSE(replies[2].ok);
  EXPECT_EQ(text_of(replies[2]), "Stream handler error: Query error: ValueError: bad");

  auto stream = BusQuery{key("s"), session()}.stream("1");
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(run((*stream)->next()).text, "0");
  auto error = run((*stream)->next());
  EXPECT_EQ(error.status, QueryStream::Status::error);
  // An error reply that is text reads as that text.
  EXPECT_EQ(error.text, "Query error: Stream handler error: Query error: ValueError: bad");
  // An error does not close the stream for its reader: the normal end still follows it.
  EXPECT_EQ(run((*stream)->next()).status, QueryStream::Status::complete);
}

// A reader whose task goes on after a cancellation (as the Python iterator's does) and is cancelled on its way
// to the wait: the wait ends at once instead of holding the stream until a reply comes.
TEST(QueryStreamReader, CancelledBeforeItWaitsDoesNotWait) {
  asio::io_context io;  // outlives the stream
  // No query feeds this stream, so no reply can end the wait and the cancellation has to.
  QueryStream stream;
  auto ended = testing::wait_cancelled_on_the_way<QueryStream::Next>(io, [&stream] { return stream.next(); });
  // An empty result means the wait was still pending; the next check wants it to have ended with
  // an error and not with a value.
  ASSERT_TRUE(ended.has_value()) << "the cancelled reader is still waiting";
  EXPECT_TRUE(ended->error);
}

// The raw query before the reset proves that the queryable was serving, so the failed call
// afterwards is due to its destruction.
TEST_F(BusSessionTest, ReleasingAServingQueryableStopsIt) {
  auto queryable = std::make_unique<BusQueryable>(key("q"));
  queryable->set_handler(echo_handler());
  ASSERT_TRUE(queryable->declare(session()).ok());
  ASSERT_TRUE(queryable->start().ok());
  EXPECT_EQ(raw_get(key("q"), "a").size(), 1u);
  queryable.reset();
  // Gives the serving task and its declaration time to go away before the key is queried again.
  std::this_thread::sleep_for(100ms);
  auto after = call(key("q"), "a", 500ms);
  EXPECT_FALSE(after.ok());
}

// Building a callable does not make it reachable: the call before start fails, and start both
// declares and serves. A start that fails, as with the empty key, leaves started false.
TEST_F(BusSessionTest, CallerAndCallable) {
  BusCallable callable(key("c"), echo_handler(), session());
  EXPECT_FALSE(call(key("c"), "x", 300ms).ok());
  ASSERT_TRUE(callable.start().ok());
  EXPECT_TRUE(callable.started);
  EXPECT_EQ(callable.start().error().display(), "Already started");
  std::promise<Result<std::string, BusError>> outcome;
  auto answered = outcome.get_future();
  BusCaller{key("c"), session()}.start_call("hello", [&outcome](auto result) { outcome.set_value(std::move(result)); });
  auto answer = answered.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "hello");

  BusCallable bad("", echo_handler(), session());
  EXPECT_EQ(bad.start().error().display().rfind("Query error: ", 0), 0u);
  EXPECT_FALSE(bad.started);
}

}  // namespace
}  // namespace tryx::bus
