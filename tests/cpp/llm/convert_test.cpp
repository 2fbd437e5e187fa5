// Request conversion: one request message per conversation message, the skills text first, tool names
// the vendors accept.
#include <gtest/gtest.h>

#include "llm/convert.hpp"

namespace tryx::llm {
namespace {

// Checks the requests built from a conversation and a tool snapshot, often as the exact JSON text
// that comes from running convert_request and then encode_request. Comparing exact text pins the
// order of members and which are left out, so a new member in the output breaks those tests. The
// system message tests read the converted messages directly, and the tool name test maps names to
// aliases and back before looking for the alias in a body.
std::string body_of(Vendor vendor, const LlmRequest& request, const std::vector<LlmMessage>& conversation,
                    const ToolSnapshot& snapshot = {}) {
  return encode_request(convert_request(vendor, request, conversation, snapshot));
}

TEST(ConvertRequest, EmptyConversationSendsTheInput) {
  // The request is filled by position: model and input come first, top_p is fourth, the token
  // limit fifth and top_k sixth. With no limit given, 12800 is sent.
  EXPECT_EQ(body_of(Vendor::OpenAi, {"m", "task", {}, {}, {}, {}}, {}),
            R"({"model":"m","messages":[{"role":"user","content":"task"}],"max_tokens":12800,"stream":false})");
}

TEST(ConvertRequest, MessagesOneToOneAndInputUnused) {
  std::vector<LlmMessage> conversation{
      SystemMessage{""},
      UserMessage{"q"},
      AssistantToolCallMessage{"C", "T", JsonValue{{"k", "v"}}},
      AssistantToolCallMessage{"D", "T", JsonValue("s")},
      ToolResultMessage{"C", "r"},
      AssistantMessage{"a"},
  };
  // A limit of 0 is sent as 0 and not replaced by 12800, so zero and absent differ. The two calls
  // in a row stay two messages, and the string argument is encoded as JSON, quotes included.
  EXPECT_EQ(body_of(Vendor::OpenAi, {"m", "unused", {}, {}, 0, {}}, conversation),
            R"({"model":"m","messages":[)"
            R"({"role":"system","content":""},{"role":"user","content":"q"},)"
            R"({"role":"assistant","tool_call_id":"C","tool_calls":[{"id":"C","type":"function","function":{"name":"T","arguments":"{\"k\":\"v\"}"}}]},)"
            R"({"role":"assistant","tool_call_id":"D","tool_calls":[{"id":"D","type":"function","function":{"name":"T","arguments":"\"s\""}}]},)"
            R"({"role":"tool","content":"r","tool_call_id":"C"},{"role":"assistant","content":"a"}],"max_tokens":0,"stream":false})");
}

TEST(ConvertRequest, SkillsRulesAndInstructionsComeFirstAsOneSystemMessage) {
  ToolSnapshot snapshot;
  snapshot.skills.push_back({"code", "D1", "N1"});
  snapshot.skills.push_back({"other", "D2", "N2"});
  // The conversation's own system message is not merged into the skills text but follows it as a
  // second message.
  auto body = convert_request(Vendor::OpenAi, {"m", "x", {}, {}, {}, {}}, {SystemMessage{"own"}}, snapshot);
  ASSERT_EQ(body.messages.size(), 2u);
  EXPECT_EQ(*body.messages[0].content,
            "Available Skills (call load_skill to read instructions when needed):\n- N1: D1\n- N2: D2\n");
  EXPECT_EQ(*body.messages[1].content, "own");

  ToolSnapshot rules;
  rules.rules.push_back({"r1"});
  rules.rules.push_back({"r2"});
  rules.instructions.push_back({"T", "x"});
  // Without skills their heading is left out altogether, and rules come before instructions.
  body = convert_request(Vendor::OpenAi, {"m", "x", {}, {}, {}, {}}, {}, rules);
  EXPECT_EQ(*body.messages[0].content, "You should follow below rules:\nr1\nr2\nInstructions:\n- T: x\n");
}

TEST(ConvertRequest, OnlyNvidiaSendsTopPAndTopK) {
  LlmRequest request{"m", "x", {}, 0.5f, {}, 40};
  // Searching for top_ catches both members at once, and max_tokens does not contain it.
  EXPECT_EQ(body_of(Vendor::OpenAi, request, {}).find("top_"), std::string::npos);
  EXPECT_EQ(body_of(Vendor::OpenRouter, request, {}).find("top_"), std::string::npos);
  EXPECT_NE(body_of(Vendor::Nvidia, request, {}).find(R"("top_p":0.5,"top_k":40,"max_tokens")"), std::string::npos);
}

TEST(ToolNames, UnsafeNamesGetStableAliasesMappedBack) {
  EXPECT_EQ(wire_tool_name("get_time-2"), "get_time-2");
  std::string alias = wire_tool_name("files/read");
  EXPECT_TRUE(is_wire_safe_tool_name(alias)) << alias;
  // rfind from position 0 is a starts-with test: the slash became an underscore and a suffix
  // follows.
  EXPECT_EQ(alias.rfind("files_read_", 0), 0u) << alias;
  EXPECT_EQ(alias, wire_tool_name("files/read"));
  EXPECT_NE(alias, wire_tool_name("files.read"));
  std::string long_name(100, 'a');
  EXPECT_TRUE(is_wire_safe_tool_name(wire_tool_name(long_name)));
  // The names share their first 100 characters, so cutting them to length alone would give both
  // the same alias.
  EXPECT_NE(wire_tool_name(long_name), wire_tool_name(long_name + "b"));
  EXPECT_TRUE(is_wire_safe_tool_name(wire_tool_name("")));

  ToolSnapshot snapshot;
  snapshot.tools.push_back({"files/read", "d", JsonValue::object()});
  snapshot.tools.push_back({"plain", "d", JsonValue::object()});
  EXPECT_EQ(registered_tool_name(alias, snapshot), "files/read");
  EXPECT_EQ(registered_tool_name("plain", snapshot), "plain");
  // A name that matches no tool comes back unchanged.
  EXPECT_EQ(registered_tool_name("unknown", snapshot), "unknown");

  // The conversation's earlier calls go out under the same alias as the tool list.
  auto body = body_of(Vendor::OpenAi, {"m", "x", {}, {}, {}, {}},
                      {AssistantToolCallMessage{"C", "files/read", JsonValue::object()}}, snapshot);
  EXPECT_EQ(body.find("files/read"), std::string::npos);
  EXPECT_NE(body.find("\"name\":\"" + alias + "\""), std::string::npos);
}

}  // namespace
}  // namespace tryx::llm
