// Compaction of the conversation: when it runs, the summary text and its cut, and the session context.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/compaction.hpp"
#include "agent/session_file.hpp"
#include "common/utf8.hpp"

namespace tryx::agent {
namespace {

// A context of `count` user messages "m1".."mN" after the given first messages, with stamps from long ago.
llm::Context conversation(std::vector<llm::LlmMessage> first, std::size_t count) {
  llm::Context context;
  context.messages = std::move(first);
  while (context.messages.size() < count) {
    context.messages.push_back(llm::UserMessage{"m" + std::to_string(context.messages.size() + 1)});
  }
  context.created_at = 5;
  context.updated_at = 6;
  context.message_count = context.messages.size();
  return context;
}

std::string content_of(const llm::LlmMessage& message) {
  return tagged_message(message).begin()->at("content").get<std::string>();
}

TEST(Compaction, TwelveMessagesStayAsTheyAre) {
  llm::Context context = conversation({}, 12);
  compact_context(context);
  EXPECT_EQ(context.messages.size(), 12u);
  EXPECT_EQ(content_of(context.messages[0]), "m1");
  EXPECT_EQ(context.updated_at, 6u);
  EXPECT_TRUE(context.session_context.is_null());
}

struct SummaryCase {
  const char* name;
  std::vector<llm::LlmMessage> first;
  std::size_t count;
  std::string summary;
};

class CompactionSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(CompactionSummary, OlderMessagesBecomeOneSystemMessage) {
  const SummaryCase& c = GetParam();
  llm::Context context = conversation(c.first, c.count);
  const llm::Context before = context;
  compact_context(context);

  ASSERT_EQ(context.messages.size(), 13u);
  ASSERT_TRUE(std::holds_alternative<llm::SystemMessage>(context.messages[0]));
  EXPECT_EQ(content_of(context.messages[0]), c.summary);
  // The twelve latest messages follow unchanged.
  for (std::size_t i = 1; i < 13; ++i) {
    EXPECT_EQ(tagged_message(context.messages[i]), tagged_message(before.messages[c.count - 13 + i]));
  }
  EXPECT_EQ(context.session_context, (JsonValue{{"compacted_summary", c.summary}}));
  EXPECT_EQ(context.message_count, 13u);
  EXPECT_EQ(context.created_at, 5u);
  EXPECT_GT(context.updated_at, 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionSummary,
    ::testing::Values(
        SummaryCase{"thirteen", {llm::UserMessage{"hello"}}, 13,
                    "Prior conversation history has been compacted. Summary: hello"},
        SummaryCase{"tool_call",
                    {llm::UserMessage{"a"}, llm::AssistantToolCallMessage{"id9", "shell", JsonValue{{"cmd", "ls"}}}},
                    14,
                    "Prior conversation history has been compacted. Summary: a\nTool call shell: {\"cmd\":\"ls\"}"},
        SummaryCase{"kinds_without_roles",
                    {llm::SystemMessage{"s"}, llm::AssistantMessage{"b"}, llm::ToolResultMessage{"id9", "r"},
                     llm::AssistantToolCallMessage{"id9", "t", JsonValue{{"z", 1}, {"a", {1, "\xC3\xA9"}}}}},
                    16,
                    "Prior conversation history has been compacted. Summary: s\nb\nr\nTool call t: "
                    "{\"a\":[1,\"\xC3\xA9\"],\"z\":1}"},
        SummaryCase{"empty_digest", {llm::SystemMessage{""}}, 13, "Prior conversation history has been compacted."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Compaction, SummaryKeepsTheFirst4000CharactersWhole) {
  // 5000 characters of one to four bytes each; the cut falls after a four-byte character.
  std::string long_text;
  for (int i = 0; i < 1250; ++i) long_text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  llm::Context context = conversation({llm::UserMessage{long_text}}, 13);
  compact_context(context);
  const std::string summary = content_of(context.messages[0]);
  const std::string prefix = "Prior conversation history has been compacted. Summary: ";
  ASSERT_TRUE(summary.starts_with(prefix));
  const std::string part = summary.substr(prefix.size());
  EXPECT_TRUE(is_valid_utf8(part));
  EXPECT_EQ(part, long_text.substr(0, 1000 * 10));  // 1000 groups of 4 characters in 10 bytes

  // A digest of exactly 4000 characters is taken whole; one more character is cut off.
  for (const auto& [text, kept] : std::vector<std::pair<std::string, std::string>>{
           {std::string(3999, 'x') + "\xC3\xA9", std::string(3999, 'x') + "\xC3\xA9"},
           {std::string(3999, 'x') + "\xC3\xA9y", std::string(3999, 'x') + "\xC3\xA9"}}) {
    llm::Context exact = conversation({llm::UserMessage{text}}, 13);
    compact_context(exact);
    EXPECT_EQ(content_of(exact.messages[0]), prefix + kept);
  }
}

TEST(Compaction, SummaryJoinsTheSessionContext) {
  const std::string summary = "Prior conversation history has been compacted. Summary: m1";
  const std::vector<std::pair<JsonValue, JsonValue>> cases = {
      {JsonValue("note"), JsonValue{{"compacted_summary", summary}, {"previous_context", "note"}}},
      {JsonValue{1, 2}, JsonValue{{"compacted_summary", summary}, {"previous_context", {1, 2}}}},
      {JsonValue{{"k", true}}, JsonValue{{"compacted_summary", summary}, {"k", true}}},
      {JsonValue{{"compacted_summary", "old"}, {"k", 1}}, JsonValue{{"compacted_summary", summary}, {"k", 1}}},
  };
  for (const auto& [before, after] : cases) {
    llm::Context context = conversation({}, 13);
    context.session_context = before;
    compact_context(context);
    EXPECT_EQ(context.session_context, after) << before.dump();
  }
}

TEST(Compaction, CompactingAgainFoldsTheEarlierSummaryIn) {
  llm::Context context = conversation({llm::UserMessage{"first"}}, 13);
  compact_context(context);
  const std::string first_summary = content_of(context.messages[0]);
  compact_context(context);
  ASSERT_EQ(context.messages.size(), 13u);
  const std::string second = content_of(context.messages[0]);
  EXPECT_EQ(second, "Prior conversation history has been compacted. Summary: " + first_summary);
  EXPECT_EQ(context.session_context["compacted_summary"], second);
  EXPECT_EQ(content_of(context.messages[1]), "m2");
}

// A conversation written as tokens: "u" a user message, "c:ID" a call of tool t with that id, "r:ID" a result
// for that id; "TOKEN*N" repeats a token. Every message's text is its own, so the digest shows which went in.
std::vector<llm::LlmMessage> written(const std::string& tokens) {
  std::vector<llm::LlmMessage> messages;
  std::istringstream words(tokens);
  for (std::string word; words >> word;) {
    std::size_t times = 1;
    if (auto star = word.find('*'); star != std::string::npos) {
      times = std::stoul(word.substr(star + 1));
      word.resize(star);
    }
    for (std::size_t n = 0; n < times; ++n) {
      const std::string index = std::to_string(messages.size());
      if (word == "u") {
        messages.push_back(llm::UserMessage{"m" + index});
      } else if (word.starts_with("c:")) {
        messages.push_back(llm::AssistantToolCallMessage{word.substr(2), "t", JsonValue{{"n", messages.size()}}});
      } else {
        messages.push_back(llm::ToolResultMessage{word.substr(2), "r" + index});
      }
    }
  }
  return messages;
}

struct CutCase {
  const char* name;
  std::string log;
  std::size_t first_kept;  // index of the first message kept; 0: nothing changes
};

class CompactionCut : public ::testing::TestWithParam<CutCase> {};

// The kept part starts 12 from the end unless that parts a call from one of its results; then it starts at the
// call, and the digest holds exactly the messages before it.
TEST_P(CompactionCut, NeverPartsACallFromItsResults) {
  const CutCase& c = GetParam();
  llm::Context context;
  context.messages = written(c.log);
  context.created_at = 5;
  context.updated_at = 6;
  context.message_count = context.messages.size();
  const llm::Context before = context;
  compact_context(context);

  if (c.first_kept == 0) {
    EXPECT_EQ(session_document(context), session_document(before));
    return;
  }
  const std::size_t kept = before.messages.size() - c.first_kept;
  ASSERT_EQ(context.messages.size(), kept + 1);
  EXPECT_EQ(context.message_count, kept + 1);
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(tagged_message(context.messages[i + 1]), tagged_message(before.messages[c.first_kept + i])) << i;
  }
  std::string digest;
  for (std::size_t i = 0; i < c.first_kept; ++i) {
    const JsonValue fields = tagged_message(before.messages[i]).begin().value();
    digest += (i ? "\n" : "") + (fields.contains("content") ? fields["content"].get<std::string>()
                                                              : "Tool call t: " + fields["args"].dump());
  }
  EXPECT_EQ(content_of(context.messages[0]), "Prior conversation history has been compacted. Summary: " + digest);
}

// Each log has 12 + k messages, so the plain cut falls on message k.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionCut,
    ::testing::Values(
        // One call with one result.
        CutCase{"before_the_call", "u*4 c:a r:a u*9", 3}, CutCase{"on_the_call", "u*3 c:a r:a u*10", 3},
        CutCase{"on_the_result", "u*2 c:a r:a u*11", 2}, CutCase{"after_the_result", "u c:a r:a u*12", 3},
        // Two calls answered together: a result kept brings its call, which brings the other call's result.
        CutCase{"group_on_first_call", "u*2 c:a c:b r:a r:b u*8", 2},
        CutCase{"group_on_second_call", "u c:a c:b r:a r:b u*9", 1},
        CutCase{"group_on_first_result", "u*3 c:a c:b r:a r:b u*10", 3},
        CutCase{"group_on_last_result", "u*3 c:a c:b r:a r:b u*11", 3},
        CutCase{"group_after", "u c:a c:b r:a r:b u*12", 5},
        // Pairs one after the other: only the parted pair moves the cut.
        CutCase{"pairs_in_turn", "u*2 c:a r:a c:b r:b u*11", 4},
        // One call answered twice.
        CutCase{"call_with_two_results", "u*2 c:a r:a r:a u*11", 2},
        // An id used again later: a result belongs to the nearest call before it.
        CutCase{"id_used_again", "c:x r:x u*3 c:x r:x u*11", 5},
        // A result with no call before it has nothing to keep with it.
        CutCase{"result_without_call", "u*3 r:z u*11", 3},
        // The call is the first message: nothing older remains to fold.
        CutCase{"call_first", "c:a r:a*12", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tryx::agent
