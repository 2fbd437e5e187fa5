// The plain values of the LLM client: context bookkeeping, skill categories, error texts, number and
// duration texts, telemetry lines.
#include <chrono>

#include <gtest/gtest.h>

#include "llm/duration_text.hpp"
#include "llm/error.hpp"
#include "llm/json_write.hpp"
#include "llm/message.hpp"
#include "llm/skill.hpp"
#include "llm/telemetry.hpp"
#include "llm/tool_spec.hpp"

namespace tryx::llm {
namespace {

TEST(Context, OperationsKeepCountAndStamps) {
  Context context = Context::create();
  EXPECT_TRUE(context.messages.empty());
  EXPECT_TRUE(context.session_context.is_null());
  EXPECT_EQ(context.message_count, 0u);
  EXPECT_LE(context.updated_at - context.created_at, 1u);

  context.add_message(UserMessage{"a"});
  context.add_message(AssistantMessage{"b"});
  context.add_message(ToolResultMessage{"c1", "r"});
  EXPECT_EQ(context.message_count, 3u);
  EXPECT_EQ(std::get<UserMessage>(context.messages[0]).content, "a");

  Context copy = context;
  copy.add_message(SystemMessage{"s"});
  EXPECT_EQ(context.message_count, 3u);
  EXPECT_EQ(copy.created_at, context.created_at);

  context.session_context = JsonValue{{"k", 1}};
  auto taken = context.take_messages();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(context.message_count, 0u);
  EXPECT_EQ(context.session_context["k"], 1);

  context.replace_messages({UserMessage{"x"}, AssistantToolCallMessage{"id", "t", JsonValue::object()}});
  EXPECT_EQ(context.message_count, 2u);
  EXPECT_STREQ(message_kind_name(context.messages[1]), "AssistantToolCall");
}

TEST(Context, SnapshotCopiesAreDeep) {
  ToolSnapshot first{"agent", {{"echo", "d", JsonValue{{"type", "object"}}}}, {}, {}, {}};
  ToolSnapshot second = first;
  second.tools[0].parameters.edit()["type"] = "array";
  EXPECT_EQ(first.tools[0].parameters.value()["type"], "object");
}

TEST(SkillCategory, ParsesLowerCasedExactText) {
  struct Case {
    const char* text;
    SkillCategory expected;
  } cases[] = {{"Testing", SkillCategory::Testing}, {"TEST", SkillCategory::Testing},
               {"util", SkillCategory::Utility},    {" code", SkillCategory::Other},
               {"", SkillCategory::Other},          {"DATA", SkillCategory::Data},
               {"analysis", SkillCategory::Analysis}};
  for (const auto& c : cases) EXPECT_EQ(parse_skill_category(c.text), c.expected) << c.text;
  EXPECT_STREQ(skill_category_name(SkillCategory::Other), "other");
  EXPECT_STREQ(skill_category_name(SkillCategory::Testing), "testing");
}

TEST(LlmError, DisplayAndDebugTexts) {
  EXPECT_EQ(LlmError::other("x").display(), "LLM error: x");
  EXPECT_EQ(LlmError::http("x").display(), "HTTP error: x");
  EXPECT_EQ(LlmError::parse("x").display(), "Parse error: x");
  EXPECT_EQ(LlmError::timeout().display(), "Request timed out");
  EXPECT_EQ(LlmError::api_key_missing().display(), "API key is missing");
  EXPECT_EQ(LlmError::rate_limited().display(), "Rate limited");
  EXPECT_EQ(LlmError::parse("a \"b\"\\\n\x01").debug(), R"(Parse("a \"b\"\\\n\u{1}"))");
  EXPECT_EQ(LlmError::timeout().debug(), "Timeout");
  EXPECT_EQ(LlmError::http("HTTP 429 Too Many Requests: x").debug(), R"(Http("HTTP 429 Too Many Requests: x"))");
}

TEST(NumberText, F32IsShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.7f, "0.7"},       {1.0f, "1.0"},         {0.0f, "0.0"},     {-0.0f, "-0.0"},
               {0.9f, "0.9"},       {1e13f, "1e+13"},      {1.5e-7f, "1.5e-7"}, {123456.5f, "123456.5"},
               {1e-6f, "0.000001"}, {1e12f, "1000000000000.0"}, {-2.25f, "-2.25"},
               {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(json_write::f32_text(c.value), c.text) << c.text;
}

TEST(DurationText, PicksTheLargestWholeUnit) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(nanoseconds(1'500'000'000)), "1.5s");
  EXPECT_EQ(duration_text(seconds(2)), "2s");
  EXPECT_EQ(duration_text(nanoseconds(1'234'567)), "1.234567ms");
  EXPECT_EQ(duration_text(nanoseconds(12'000)), "12µs");
  EXPECT_EQ(duration_text(nanoseconds(1'500)), "1.5µs");
  EXPECT_EQ(duration_text(nanoseconds(999)), "999ns");
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
}

TEST(Telemetry, EventTexts) {
  EXPECT_EQ(telemetry_text(FinalAnswerTelemetry{"42"}), "Final answer: 42");
  EXPECT_EQ(telemetry_text(ToolTelemetry{"echo", JsonValue{{"text", "hi"}}, JsonValue("out")}),
            R"(Tool: echo input={"text":"hi"} output="out")");
  EXPECT_EQ(telemetry_text(LlmCallTelemetry{"m", 7}), "LLM call: model=m, tokens=7");
  EXPECT_EQ(telemetry_text(ToolCallTelemetry{"t", 12}), "Tool call: tool=t, duration_ms=12");
  EXPECT_EQ(telemetry_text(ErrorTelemetry{"boom"}), "Telemetry error: boom");
  // Disabled telemetry formats and writes nothing, whatever the event.
  log_telemetry(false, ErrorTelemetry{"boom"});
}

}  // namespace
}  // namespace tryx::llm
