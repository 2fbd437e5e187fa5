// The session configuration text and the settings read from the "bus" configuration section.
#include <gtest/gtest.h>

#include "bus/bus_config.hpp"

namespace tryx::bus {
namespace {

// The config is aggregate-initialised in the order mode, connect, listen, peer, so a brace list
// that swaps the two endpoint lists still compiles and means something else.
struct TextCase {
  BusConfig config;
  const char* text;
};

class ConfigText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConfigText, IsWrittenPieceByPiece) {
  auto text = session_config_text(GetParam().config);
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text, GetParam().text);
}

// The text puts listen before connect, the reverse of the field order. An absent list leaves its
// key out, while a present but empty one is written as an empty endpoints array. The peer name "p"
// does not reach the text, and quotes inside an endpoint come out escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigText,
    ::testing::Values(
        TextCase{{}, R"({"mode": "peer"})"},
        TextCase{{"router", std::nullopt, std::vector<std::string>{"tcp/127.0.0.1:7447"}, std::nullopt},
                 R"({"mode": "router", "listen": {"endpoints": ["tcp/127.0.0.1:7447"]}})"},
        TextCase{{"peer", std::vector<std::string>{"tcp/a:1", "udp/b:2"}, std::vector<std::string>{}, "p"},
                 R"({"mode": "peer", "listen": {"endpoints": []}, "connect": {"endpoints": ["tcp/a:1","udp/b:2"]}})"},
        TextCase{{"client", std::vector<std::string>{"tcp/\"q\":1"}, std::nullopt, std::nullopt},
                 R"({"mode": "client", "connect": {"endpoints": ["tcp/\"q\":1"]}})"}));

// The match is exact: a different case, a trailing space or an empty mode is refused rather than
// normalised.
TEST(ConfigTextModes, AnythingButPeerClientOrRouterIsRefused) {
  for (const char* mode : {"Router", "CLIENT", "", "peer ", "\\"}) {
    auto text = session_config_text(BusConfig{mode, {}, {}, {}});
    ASSERT_FALSE(text.ok()) << mode;
    // A result of 0 from rfind with start position 0 means that the text begins with the prefix.
    EXPECT_EQ(text.error().display().rfind("Session error: unknown bus mode ", 0), 0u) << text.error().display();
  }
}

TEST(BusConfigFromConfiguration, ReadsTheBusSection) {
  auto merged = JsonValue::parse(R"({"bus": {"mode": "router", "connect": ["tcp/h:1"], "listen": ["tcp/0.0.0.0:2"],
                                             "peer": "x", "other": 1}})");
  auto config = bus_config_from_configuration(merged);
  EXPECT_EQ(config.mode, "router");
  EXPECT_EQ(config.connect, std::vector<std::string>{"tcp/h:1"});
  EXPECT_EQ(config.listen, std::vector<std::string>{"tcp/0.0.0.0:2"});
  EXPECT_EQ(config.peer, "x");
}

// A wrong kind counts as absent and raises no error. One element of the wrong kind drops its whole
// list, as [1] does for listen, and a root that is not an object gives the defaults too.
TEST(BusConfigFromConfiguration, WrongKindsGiveDefaults) {
  for (const char* text : {R"({"bus": {"mode": 3, "connect": "tcp/h:1", "listen": [1], "peer": null}})",
                           R"({"bus": {"connect": null}})", R"({"bus": "peer"})", R"({})", R"([1])"}) {
    auto config = bus_config_from_configuration(JsonValue::parse(text));
    EXPECT_EQ(config.mode, "peer") << text;
    EXPECT_FALSE(config.connect) << text;
    EXPECT_FALSE(config.listen) << text;
    EXPECT_FALSE(config.peer) << text;
  }
}

}  // namespace
}  // namespace tryx::bus
