// The C ABI's ownership rules: null and doubled releases, out slots on failure, on_drop exactly once.
#include <atomic>

#include <gtest/gtest.h>

#include "zenoh/zl.h"

namespace {

// A test passes its address as ctx, so one object tallies the callbacks made with it and must
// outlive them. Atomics let callbacks run on another thread than the checks.
struct DropCounter {
  std::atomic<int> items{0};
  std::atomic<int> drops{0};
};

void count_sample(void* ctx, const zl_sample_view*) { ++static_cast<DropCounter*>(ctx)->items; }
// The query is owned here, and releasing it is what lets the get that sent it finish.
void count_query(void* ctx, zl_query* query) {
  ++static_cast<DropCounter*>(ctx)->items;
  zl_query_release(&query);
}
void count_reply(void* ctx, const zl_reply_view*) { ++static_cast<DropCounter*>(ctx)->items; }
void count_drop(void* ctx) { ++static_cast<DropCounter*>(ctx)->drops; }

zl_str str(const char* text) { return {text, std::char_traits<char>::length(text)}; }

class ZenohAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    zl_config* config = nullptr;
    ASSERT_EQ(zl_config_from_json5(str(R"({"mode": "peer", "scouting": {"multicast": {"enabled": false}}, "listen": {"endpoints": []}})"), &config), ZL_OK);
    ASSERT_EQ(zl_session_open(&config, &session_), ZL_OK);
    // Opening takes the config over and nulls the slot, so nothing is left to drop here.
    EXPECT_EQ(config, nullptr);
  }
  // This also runs after a failed SetUp, when session_ may still be null and the release has
  // nothing to do.
  void TearDown() override { zl_session_release(&session_); }

  zl_session* session_ = nullptr;
};

TEST_F(ZenohAbi, ReleasesTakeNullAndNullTheSlot) {
  zl_session_release(nullptr);
  zl_session* none = nullptr;
  zl_session_release(&none);
  zl_session* copy = nullptr;
  ASSERT_EQ(zl_session_clone(session_, &copy), ZL_OK);
  zl_session_release(&copy);
  EXPECT_EQ(copy, nullptr);
  zl_session_release(&copy);
  zl_config_drop(nullptr);
  zl_publisher_undeclare(nullptr);
  zl_subscriber_undeclare(nullptr);
  zl_queryable_undeclare(nullptr);
  zl_query_release(nullptr);
}

TEST_F(ZenohAbi, FailedCreateLeavesTheSlotNullWithAnErrorText) {
  // The bogus non-null start value proves that a failed declare writes the slot instead of leaving
  // it as it was.
  zl_publisher* publisher = reinterpret_cast<zl_publisher*>(0x1);
  EXPECT_EQ(zl_publisher_declare(session_, str("a//b"), &publisher), ZL_ERR_KEYEXPR);
  EXPECT_EQ(publisher, nullptr);
  EXPECT_GT(zl_last_error().len, 0u);
  EXPECT_EQ(zl_publisher_declare(nullptr, str("a/b"), &publisher), ZL_ERR_ARGUMENT);
  EXPECT_EQ(std::string(zl_last_error().data, zl_last_error().len), "session is null");
  // 0xC3 opens a two-byte UTF-8 sequence and the array ends there, so these three bytes are not
  // valid text.
  const char bad_utf8[] = {'a', '/', static_cast<char>(0xC3)};
  EXPECT_EQ(zl_publisher_declare(session_, {bad_utf8, sizeof bad_utf8}, &publisher), ZL_ERR_ARGUMENT);
  EXPECT_EQ(zl_publisher_put(nullptr, {nullptr, 0}), ZL_ERR_ARGUMENT);
}

TEST_F(ZenohAbi, OnDropRunsOnceWhetherTheCallSucceedsOrFails) {
  DropCounter bad_key, no_item, declared, bad_get, finished_get;
  zl_subscriber* subscriber = nullptr;
  EXPECT_EQ(zl_subscriber_declare(session_, str(""), {&bad_key, count_sample, count_drop}, &subscriber), ZL_ERR_KEYEXPR);
  EXPECT_EQ(zl_subscriber_declare(session_, str("a/b"), {&no_item, nullptr, count_drop}, &subscriber), ZL_ERR_ARGUMENT);
  // Neither declare succeeded, yet ctx is handed back each time, so a caller need not clean up
  // after a failure.
  EXPECT_EQ(bad_key.drops, 1);
  EXPECT_EQ(no_item.drops, 1);

  zl_queryable* queryable = nullptr;
  ASSERT_EQ(zl_queryable_declare(session_, str("abi/q"), {&declared, count_query, count_drop}, &queryable), ZL_OK);
  EXPECT_EQ(declared.drops, 0);
  ASSERT_EQ(zl_session_get(session_, str("abi/q"), nullptr, {&finished_get, count_reply, count_drop}), ZL_OK);
  EXPECT_EQ(declared.items, 1);
  // The local queryable released its query inside the callback, so the get has ended already.
  EXPECT_EQ(finished_get.drops, 1);
  zl_queryable_undeclare(&queryable);
  // A closure in use lives as long as its queryable: no drop at the declare, one by the time
  // undeclare returns.
  EXPECT_EQ(declared.drops, 1);

  // A null on_drop is accepted, so this call adds nothing to bad_get.drops; the 2 checked below
  // comes from the two failing calls.
  EXPECT_EQ(zl_session_get(session_, str("abi/q?"), nullptr, {&bad_get, count_reply, nullptr}), ZL_OK);
  zl_get_options options{};
  options.consolidation = 7;
  EXPECT_EQ(zl_session_get(session_, str("abi/q"), &options, {&bad_get, count_reply, count_drop}), ZL_ERR_ARGUMENT);
  EXPECT_EQ(zl_session_get(session_, str("abi//q"), nullptr, {&bad_get, count_reply, count_drop}), ZL_ERR_GET);
  EXPECT_EQ(bad_get.drops, 2);
}

}  // namespace
