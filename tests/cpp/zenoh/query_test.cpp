// Gets and queryables between two sessions and within one: replies, error replies, consolidation, the
// end of a query (served, unserved, timed out, last copy released), undeclaring a queryable, and gets whose
// replies go to callbacks.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zenoh_test_util.hpp"

namespace tryx::zenoh::testing {
namespace {

using Queries = TwoSessions;

// Reads until the channel closes, so a return without a test failure means the query has ended.
// The 30 s limit is for each wait, not for the whole; when it runs out, a non-fatal failure is
// recorded and the replies so far are returned.
std::vector<Reply> all_replies(const FifoReceiver<Reply>& replies) {
  std::vector<Reply> out;
  for (;;) {
    auto got = replies.recv_for(30s);
    if (!got.has_item()) {
      EXPECT_EQ(got.status, RecvStatus::closed);
      return out;
    }
    out.push_back(std::move(*got.item));
  }
}

// Throws because gtest's ASSERT macros need a function returning void. The answer runs on the
// Responder's thread until its destructor joins it, so whatever the answer captures by reference
// must be declared before the Responder.
Responder serve(const Session& session, const std::string& key, std::function<void(const Query&)> answer) {
  auto queryable = session.declare_queryable(key);
  if (!queryable) throw std::runtime_error(queryable.error().message);
  return Responder(std::move(*queryable), std::move(answer));
}

TEST_F(Queries, GetReachesTheOtherSessionsQueryableWithPayloadAndParameters) {
  std::mutex mutex;
  std::vector<std::string> seen;
  Responder responder = serve(a(), "demo/q/one", [&](const Query& query) {
    // The gets made by await_queryable carry no payload, so this must cope with a query without
    // one.
    std::string request = query.payload() ? std::string(query.payload()->begin(), query.payload()->end()) : "<none>";
    {
      // The entry is stored before the reply goes out, so a caller that has the reply will find
      // it.
      std::lock_guard lock(mutex);
      seen.push_back(std::string(query.key()) + "|" + std::string(query.parameters()) + "|" + request);
    }
    (void)query.reply("demo/q/one", bytes_of("answer to " + request));
  });
  ASSERT_TRUE(await_queryable(b(), "demo/q/one"));

  auto replies = b().get("demo/q/one?x=1", {.payload = bytes_of("hello")});
  ASSERT_TRUE(replies);
  auto got = all_replies(*replies);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].key, "demo/q/one");
  EXPECT_EQ(text_of(got[0].payload), "answer to hello");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.back(), "demo/q/one|x=1|hello");
}

// A request larger than a batch arrives in fragments: its pieces, in order, make up the whole payload, which
// also reads as one run of bytes.
TEST_F(Queries, ALargeRequestReadsAsItsPiecesOrWhole) {
  Bytes large(200000);
  // The cast keeps the low byte: index 37 gives 259, stored as 3. Neighbouring bytes differ, so a
  // piece shifted by anything but a multiple of 256 bytes breaks the comparisons below.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  std::mutex mutex;
  std::optional<std::size_t> piece_count;
  // from_pieces is appended to, so it equals the request only because a single get carries a
  // payload; the probes before it add no bytes.
  Bytes from_pieces, whole;
  Responder responder = serve(a(), "demo/q/large", [&](const Query& query) {
    auto pieces = query.payload_pieces();
    auto payload = query.payload();
    {
      std::lock_guard lock(mutex);
      if (pieces) {
        piece_count = pieces->size();
        for (const auto& piece : *pieces) from_pieces.insert(from_pieces.end(), piece.begin(), piece.end());
      }
      if (payload) whole.assign(payload->begin(), payload->end());
    }
    (void)query.reply("demo/q/large", bytes_of("ok"));
  });
  ASSERT_TRUE(await_queryable(b(), "demo/q/large"));
  auto replies = b().get("demo/q/large", {.payload = large});
  ASSERT_TRUE(replies);
  ASSERT_EQ(all_replies(*replies).size(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(piece_count.has_value());
  // With a single piece the comparison below would say nothing about joining fragments in order.
  EXPECT_GT(*piece_count, 1u);
  EXPECT_EQ(from_pieces, large);
  EXPECT_EQ(whole, large);
}

TEST_F(Queries, SeveralRepliersAndConsolidation) {
  auto reply_with = [](std::string text) {
    return [text](const Query& query) { (void)query.reply(query.key(), bytes_of(text)); };
  };
  Responder first = serve(a(), "demo/q/multi/**", reply_with("first"));
  Responder other_key = serve(a(), "demo/q/multi/other", [](const Query& query) {
    (void)query.reply("demo/q/multi/other", bytes_of("other"));
  });
  // Only a's queryables exist yet, so an answer proves that b knows both (declared in this order).
  ASSERT_TRUE(await_queryable(b(), "demo/q/multi/other"));
  Responder second = serve(b(), "demo/q/multi/**", reply_with("second"));

  // No consolidation: every reply comes through.
  auto none = b().get("demo/q/multi/same", {.consolidation = Consolidation::none});
  ASSERT_TRUE(none);
  // The order of the two repliers is not fixed, so the texts are compared unordered, while a
  // multiset still shows a duplicate. The "other" queryable stays out, as its key does not match
  // "same".
  std::multiset<std::string> texts;
  for (auto& reply : all_replies(*none)) texts.insert(text_of(reply.payload));
  EXPECT_EQ(texts, (std::multiset<std::string>{"first", "second"}));

  // Automatic consolidation keeps one reply per key.
  auto automatic = b().get("demo/q/multi/same");
  ASSERT_TRUE(automatic);
  // Both repliers answer under "demo/q/multi/same", so two replies become one. Which of them
  // survives is left open.
  EXPECT_EQ(all_replies(*automatic).size(), 1u);
  auto two_keys = b().get("demo/q/multi/*");
  ASSERT_TRUE(two_keys);
  std::set<std::string> keys;
  for (auto& reply : all_replies(*two_keys)) keys.insert(reply.key);
  EXPECT_EQ(keys, (std::set<std::string>{"demo/q/multi/*", "demo/q/multi/other"}));
}

TEST_F(Queries, ErrorRepliesCarryPayloadAndEncoding) {
  Responder responder = serve(a(), "demo/q/err", [](const Query& query) { (void)query.reply_err(bytes_of("boom")); });
  std::vector<Reply> got;
  // await_queryable is no use here: it waits for a successful reply, and this queryable sends only
  // errors. The get is repeated instead until b knows the queryable and one reply arrives.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; got.empty() && std::chrono::steady_clock::now() < deadline;) {
    got = all_replies(*b().get("demo/q/err"));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(text_of(got[0].payload), "boom");
  EXPECT_EQ(got[0].encoding, "zenoh/bytes");
}

// The get goes through the serving session itself, so there is no declaration to wait for. Neither
// refused reply is sent, and the query ends empty once the answer returns and the Responder lets
// go of it.
TEST_F(Queries, RefusedRepliesGiveTheLayersError) {
  std::mutex mutex;
  std::vector<Error> errors;
  Responder responder = serve(a(), "demo/q/refused", [&](const Query& query) {
    auto outside = query.reply("somewhere/else", bytes_of("x"));
    auto invalid = query.reply("bad//key", bytes_of("x"));
    std::lock_guard lock(mutex);
    if (!outside) errors.push_back(outside.error());
    if (!invalid) errors.push_back(invalid.error());
  });
  auto replies = a().get("demo/q/refused");
  ASSERT_TRUE(replies);
  EXPECT_TRUE(all_replies(*replies).empty());
  // The errors are stored before the Responder releases the query, so both are present once the
  // reply channel has closed.
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].kind, ErrorKind::reply);
  EXPECT_NE(errors[0].message.find("somewhere/else"), std::string::npos) << errors[0].message;
  // A valid key that the query did not ask for fails as a reply, whereas text with an empty chunk
  // fails earlier, as a key expression.
  EXPECT_EQ(errors[1].kind, ErrorKind::key_expr);
}

TEST_F(Queries, AQueryNobodyServesEndsAtOnce) {
  auto replies = b().get("demo/q/nobody/home", {.timeout = std::chrono::minutes(10)});
  ASSERT_TRUE(replies);
  // Far below the time-out: the query ends because no queryable matches.
  EXPECT_EQ(replies->recv_for(30s).status, RecvStatus::closed);
}

TEST_F(Queries, AQueryableThatNeverAnswersEndsAtTheTimeout) {
  std::mutex mutex;
  // Each stored copy keeps its query open after the Responder drops its own; without it the get
  // would end empty at once instead of timing out.
  std::vector<Query> held;
  Responder responder = serve(a(), "demo/q/silent", [&](const Query& query) {
    std::lock_guard lock(mutex);
    held.push_back(query);  // kept unanswered: the query stays open
  });
  auto replies = a().get("demo/q/silent", {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(replies);
  auto got = all_replies(*replies);
  // The time-out arrives as one error reply, and then the channel closes.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(text_of(got[0].payload), "Timeout");
  EXPECT_EQ(got[0].encoding, "zenoh/string");
}

TEST_F(Queries, AFullQueryableChannelTurnsQueriesAwayWithoutHoldingUpTheLink) {
  // Nobody takes the queries: the first 256 wait in their order, the rest get the queryable's answer for a full
  // channel at once, and the thread reading the link goes on to the next query.
  auto queryable =
      a().declare_queryable("demo/q/full", [](const Query& query) { (void)query.reply_err(bytes_of("full")); });
  ASSERT_TRUE(queryable);
  Responder other = serve(a(), "demo/q/full/other", [](const Query& query) {
    (void)query.reply("demo/q/full/other", bytes_of("here"));
  });
  // Waiting on "demo/q/full" itself would put probe queries in the channel under test and shift
  // the numbering. This queryable was declared after it on the same session, so an answer here
  // stands for both.
  ASSERT_TRUE(await_queryable(b(), "demo/q/full/other"));
  std::vector<FifoReceiver<Reply>> calls;
  for (std::size_t i = 0; i < kFifoCapacity + 8; ++i) {
    // The payload is the query's number, for checking the order later. The long time-out keeps the
    // queued queries from expiring during the test.
    auto replies = b().get("demo/q/full", {.payload = bytes_of(std::to_string(i)), .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(replies);
    calls.push_back(std::move(*replies));
  }
  // Only the last 8 calls are read: the earlier ones are still open, and all_replies would wait on
  // them.
  for (std::size_t i = kFifoCapacity; i < calls.size(); ++i) {
    auto got = all_replies(calls[i]);
    ASSERT_EQ(got.size(), 1u) << "query " << i;
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(text_of(got[0].payload), "full");
  }
  auto answered = b().get("demo/q/full/other");
  ASSERT_TRUE(answered);
  auto got = all_replies(*answered);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0].payload), "here");
  for (std::size_t i = 0; i < kFifoCapacity; ++i) {
    // No waiting is needed, since the later queries have already been turned away by a full
    // channel. Payloads run from "0" up to the capacity less one.
    auto query = queryable->queries().try_recv();
    ASSERT_TRUE(query.has_item()) << "query " << i;
    EXPECT_EQ(std::string(query.item->payload()->begin(), query.item->payload()->end()), std::to_string(i));
  }
}

TEST_F(Queries, TheQueryEndsWhenItsLastCopyIsReleased) {
  auto queryable = a().declare_queryable("demo/q/copies");
  ASSERT_TRUE(queryable);
  auto replies = a().get("demo/q/copies");  // the session's own queryable gets its own query
  ASSERT_TRUE(replies);
  std::optional<Query> query = queryable->queries().recv();
  ASSERT_TRUE(query);
  std::optional<Query> copy(*query);
  query.reset();
  // A time-out, not a closed channel: the remaining copy still holds the query open.
  EXPECT_EQ(replies->recv_for(50ms).status, RecvStatus::timeout);
  // A copy moved to another thread can still reply.
  std::thread([moved = std::move(*copy)] { (void)moved.reply("demo/q/copies", bytes_of("late")); }).join();
  // The thread's copy went with the joined thread, so after this no handle is left and the reply
  // channel can close.
  copy.reset();
  auto got = all_replies(*replies);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0].payload), "late");
}

TEST_F(Queries, UndeclaringAQueryableEndsItsChannelAfterQueuedQueries) {
  auto queryable = a().declare_queryable("demo/q/undeclare");
  ASSERT_TRUE(queryable);
  auto replies = a().get("demo/q/undeclare");
  ASSERT_TRUE(replies);
  // Taken first, because undeclaring consumes the queryable while the receiver must still read
  // what was queued.
  FifoReceiver<Query> queries = queryable->queries();
  std::move(*queryable).undeclare();
  auto queued = queries.recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->key(), "demo/q/undeclare");
  EXPECT_EQ(queries.recv_for(5s).status, RecvStatus::closed);
  // The query taken from the channel outlives its queryable and keeps the get open; releasing it
  // unanswered ends the get without replies.
  queued.reset();
  EXPECT_TRUE(all_replies(*replies).empty());
}

// What a get with callbacks saw: each reply as "ok|payload" or "err|payload", and how often it ended.
struct EachSeen {
  // Guards replies and ended, as the callbacks may run on a thread other than the test's.
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::vector<std::string> replies;
  int ended = 0;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive the get they
  // are given to.
  ReplyCallbacks callbacks() {
    ReplyCallbacks each;
    each.on_reply = [this](const ReplyView& reply) {
      std::lock_guard lock(mutex);
      const Bytes payload = join_pieces(reply.payload);
      replies.push_back(std::string(reply.ok ? "ok|" : "err|") +
                        std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    };
    each.on_end = [this] {
      std::lock_guard lock(mutex);
      ++ended;
      // Notifying under the lock keeps wait_end from returning, and the object from being
      // destroyed, while the condition variable is still in use.
      ended_cv.notify_all();
    };
    return each;
  }

  bool wait_end() {
    std::unique_lock lock(mutex);
    // The predicate covers an end that came before the wait began, as well as spurious wake-ups.
    // False means that 30 s passed without an end.
    return ended_cv.wait_for(lock, 30s, [this] { return ended > 0; });
  }
};

TEST_F(Queries, GetWithCallbacksHandsEveryReplyOverAndEndsOnce) {
  Responder responder = serve(a(), "demo/q/each", [](const Query& query) {
    (void)query.reply("demo/q/each", bytes_of("first"));
    (void)query.reply_err(bytes_of("second"));
  });
  ASSERT_TRUE(await_queryable(b(), "demo/q/each"));
  // Across sessions, within the serving session (a local replier), and with nobody serving.
  struct Case {
    const Session* session;
    const char* key;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{&b(), "demo/q/each", {"ok|first", "err|second"}},
                        Case{&a(), "demo/q/each", {"ok|first", "err|second"}},
                        Case{&b(), "demo/q/each/nobody", {}}}) {
    // A fresh object for each case, so replies and the end count start from nothing.
    EachSeen seen;
    // Without consolidation both the successful and the error reply to the same query must come
    // through, in the order they were sent.
    ASSERT_TRUE(c.session->get_each(c.key, {.consolidation = Consolidation::none}, seen.callbacks()));
    ASSERT_TRUE(seen.wait_end()) << c.key;
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.replies, c.expected) << c.key;
    EXPECT_EQ(seen.ended, 1) << c.key;
  }
}

TEST_F(Queries, GetWithCallbacksEndsAtTheTimeout) {
  std::mutex mutex;
  std::vector<Query> held;
  Responder responder = serve(a(), "demo/q/each/silent", [&](const Query& query) {
    std::lock_guard lock(mutex);
    held.push_back(query);
  });
  EachSeen seen;
  // The queryable belongs to the same session and never answers, so await_queryable could not
  // succeed here. The time-out must show up as an error reply before on_end.
  ASSERT_TRUE(a().get_each("demo/q/each/silent", {.timeout = std::chrono::milliseconds(300)}, seen.callbacks()));
  ASSERT_TRUE(seen.wait_end());
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.replies, std::vector<std::string>{"err|Timeout"});
  EXPECT_EQ(seen.ended, 1);
}

}  // namespace
}  // namespace tryx::zenoh::testing
