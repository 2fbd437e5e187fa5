// Sessions from configuration texts: refused texts, failed opens, bad key expressions, shared closing.
#include <gtest/gtest.h>

#include "zenoh_test_util.hpp"

namespace tryx::zenoh::testing {
namespace {

// No session is opened, so each refusal comes from reading the text: broken syntax, a mode of the
// wrong type, an unknown mode, an endpoint without the protocol and address form, a bare string in
// place of a list, and an unknown setting.
TEST(ZenohConfig, RefusedTextsGiveTheLayersOwnError) {
  for (const char* text : {"{", "not json at all", R"({"mode": 42})", R"({"mode": "nonsense"})",
                           R"({"listen": {"endpoints": ["not-a-locator"]}})", R"({"connect": {"endpoints": "tcp/1.2.3.4:1"}})",
                           R"({"no_such_setting": true})"}) {
    SCOPED_TRACE(text);
    auto config = Config::from_json5(text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, ErrorKind::config);
    EXPECT_FALSE(config.error().message.empty());
  }
}

// Nothing is opened here either, so the ports need not be free. The last text relies on JSON5:
// bare keys, single quotes, a trailing comma and a comment. Its line break ends the comment,
// without which the closing brace would be lost.
TEST(ZenohConfig, ReadsModesAndEndpointListsInJson5) {
  for (const char* text : {R"({"mode": "peer"})", R"({"mode": "router", "listen": {"endpoints": ["tcp/127.0.0.1:7999"]}})",
                           R"({"mode": "client", "connect": {"endpoints": ["tcp/127.0.0.1:7999", "udp/127.0.0.1:7998"]}})",
                           "{mode: 'peer', listen: {endpoints: [],}, // JSON5 comment\n}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Config::from_json5(text));
  }
}

TEST(ZenohConfig, SingleSettingsAreSetOrRefused) {
  auto config = Config::from_json5(R"({"mode": "peer"})");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->insert_json5("scouting/multicast/enabled", "false"));
  // Values are JSON5 texts themselves, hence the list inside a string. Port 0 lets the system
  // choose a free port, so the open at the end cannot collide with another listener.
  EXPECT_TRUE(config->insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])"));
  // An unknown key, a string where a boolean belongs, and a value that is not complete JSON5.
  for (auto [key, value] : {std::pair{"no/such/key", "1"}, {"scouting/multicast/enabled", "'yes'"}, {"mode", "{"}}) {
    SCOPED_TRACE(key);
    auto refused = config->insert_json5(key, value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::config);
  }
  // The refused settings must leave the configuration usable.
  EXPECT_TRUE(Session::open(std::move(*config)));
}

TEST(ZenohSession, ListenEndpointInUseFailsToOpen) {
  int port = free_port();
  // Must stay alive to the end of the test, since it holds the port that the second session asks
  // for.
  Session first = open_session(config_text("peer", endpoint(port), ""));
  auto config = Config::from_json5(config_text("peer", endpoint(port), ""));
  ASSERT_TRUE(config);
  // The same text was accepted for the first session, so the failure belongs to opening and not to
  // the configuration.
  auto second = Session::open(std::move(*config));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::open);
  EXPECT_FALSE(second.error().message.empty());
}

TEST(ZenohSession, InvalidKeyExpressionsAreErrorsNeverCrashes) {
  Session session = open_session(config_text("peer", "", ""));
  // Empty text, leading, trailing and doubled slashes, the reserved characters ? and #, a repeated
  // ** and a stray $.
  for (const char* key : {"", "/a", "a/", "a//b", "a?b", "a#b", "a/**/**", "a$b"}) {
    SCOPED_TRACE(key);
    auto publisher = session.declare_publisher(key);
    ASSERT_FALSE(publisher);
    EXPECT_EQ(publisher.error().kind, ErrorKind::key_expr);
    EXPECT_FALSE(publisher.error().message.empty());
    auto subscriber = session.declare_subscriber(key);
    ASSERT_FALSE(subscriber);
    EXPECT_EQ(subscriber.error().kind, ErrorKind::key_expr);
    auto queryable = session.declare_queryable(key);
    ASSERT_FALSE(queryable);
    EXPECT_EQ(queryable.error().kind, ErrorKind::key_expr);
    // In a get the question mark starts the parameters, so "a?b" asks for key "a" with parameters
    // "b" and is valid.
    if (std::string_view(key).find('?') == std::string_view::npos) {
      auto replies = session.get(key);
      ASSERT_FALSE(replies);
      // The same bad key is reported as a get error here, not as a key expression error as in the
      // declarations above.
      EXPECT_EQ(replies.error().kind, ErrorKind::get);
      EXPECT_FALSE(replies.error().message.empty());
    }
  }
}

TEST(ZenohSession, MovedFromHandlesReportErrors) {
  Session session = open_session(config_text("peer", "", ""));
  Session moved = std::move(session);
  auto publisher = session.declare_publisher("a/b");  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_FALSE(publisher);
  EXPECT_EQ(publisher.error().kind, ErrorKind::argument);
  EXPECT_FALSE(session.get("a/b"));
  // A copy of an emptied handle is empty too, and its calls fail in the same way.
  Session copy_of_nothing = session;
  EXPECT_FALSE(copy_of_nothing.declare_subscriber("a/b"));
  EXPECT_TRUE(moved.declare_publisher("a/b"));
}

TEST(ZenohSession, LastReleaseClosesTheSessionAndEndsItsChannels) {
  // Held in an optional so that the test decides when each share is released.
  std::optional<Session> session(open_session(config_text("peer", "", "")));
  auto subscriber = session->declare_subscriber("close/me");
  auto queryable = session->declare_queryable("close/me");
  ASSERT_TRUE(subscriber && queryable);
  // Shares the open session instead of opening another one.
  std::optional<Session> copy(*session);
  session.reset();
  // One share left: the session is still open.
  ASSERT_TRUE(copy->declare_publisher("close/me")->put(bytes_of("still open")));
  auto got = subscriber->samples().recv_for(5s);
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.item->payload, "still open");
  EXPECT_FALSE(subscriber->samples().ended());
  copy.reset();
  // The subscriber and queryable handles are still alive, yet they do not keep the session open:
  // releasing its last share closes both channels.
  EXPECT_EQ(subscriber->samples().recv_for(10s).status, RecvStatus::closed);
  EXPECT_EQ(queryable->queries().recv_for(10s).status, RecvStatus::closed);
}

// Endpoints that are not usable are refused when the text is read or when the session opens; which of
// the two is the library's choice, but it is always an error value with the library's text.
TEST(ZenohSession, UnusableListenEndpointsAreErrorsNeverCrashes) {
  // No protocol, an unknown protocol, a port above 65535, a missing address and a port that is not
  // a number.
  for (const char* listen : {"not-a-locator", "foo/127.0.0.1:7447", "tcp/127.0.0.1:99999", "tcp/", "udp/127.0.0.1:not-a-port"}) {
    SCOPED_TRACE(listen);
    auto config = Config::from_json5(config_text("peer", listen, ""));
    if (!config) {
      EXPECT_EQ(config.error().kind, ErrorKind::config);
      EXPECT_FALSE(config.error().message.empty());
      // There is no configuration to open after a refusal, so this text is done.
      continue;
    }
    auto session = Session::open(std::move(*config));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::open);
    EXPECT_FALSE(session.error().message.empty());
  }
}

}  // namespace
}  // namespace tryx::zenoh::testing
