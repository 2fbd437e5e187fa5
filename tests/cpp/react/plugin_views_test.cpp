// The plugin views: what a plugin is shown of each value, and how a view it hands back is read into the value
// (unchanged views keep the value exactly; changed fields are read as each view's rules say).
#include "react/plugin_views.hpp"

#include <gtest/gtest.h>

namespace tryx::react {
namespace {

llm::ToolCall tool_call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), "function", {std::move(name), std::move(arguments)}};
}

llm::ChatCompletionResponse response_with(llm::ChatMessage message) {
  llm::ChatCompletionResponse response;
  response.id = "resp-1";
  response.model = "m";
  response.usage = llm::Usage{1, 2, 3, std::nullopt};
  llm::Choice choice;
  choice.message = std::move(message);
  choice.finish_reason = "length";
  response.choices.push_back(std::move(choice));
  return response;
}

TEST(PluginViews, AResponseShowsItsFirstToolCallElseItsContentElseDone) {
  llm::ChatMessage calls{"assistant", "ignored", std::vector{tool_call("c1", "add", "{\"a\":1}"), tool_call("c2", "x", "{}")}};
  const LlmResponseView call_view = view_of(response_with(calls));
  EXPECT_EQ(call_view, (LlmResponseView{"ToolCall", std::nullopt, "add", "{\"a\":1}", "c1"}));
  EXPECT_EQ(view_of(response_with({"assistant", "hi"})), (LlmResponseView{"Text", "hi", {}, {}, {}}));
  EXPECT_EQ(view_of(llm::ChatCompletionResponse{}).response_type, "Done");
}

TEST(PluginViews, AChangedResponseRewritesOnlyTheFirstChoicesMessage) {
  llm::ChatMessage calls{"assistant", std::nullopt, std::vector{tool_call("c1", "add", "{}"), tool_call("c2", "x", "{}")}};
  const auto original = response_with(calls);
  const LlmResponseView shown = view_of(original);

  // Unchanged: exactly as it came (the finish reason a rebuild would reset stays).
  EXPECT_EQ(read_back(shown, shown, original).choices.front().finish_reason, "length");

  // A new first tool call, arguments compacted, without an id: the later call stays, the rest of the response too.
  LlmResponseView changed = shown;
  changed.tool_name = "sub";
  changed.tool_args = "{ \"b\" : 2 }";
  changed.tool_id = std::nullopt;
  auto rebuilt = read_back(changed, shown, original);
  EXPECT_EQ(rebuilt.id, "resp-1");
  ASSERT_TRUE(rebuilt.usage);
  const auto& rebuilt_calls = *rebuilt.choices.front().message.tool_calls;
  ASSERT_EQ(rebuilt_calls.size(), 2u);
  EXPECT_EQ(rebuilt_calls[0].function.name, "sub");
  EXPECT_EQ(rebuilt_calls[0].function.arguments, "{\"b\":2}");
  EXPECT_TRUE(rebuilt_calls[0].id.starts_with("call_"));
  EXPECT_EQ(rebuilt_calls[1].id, "c2");
  EXPECT_EQ(rebuilt.choices.front().finish_reason, "tool_calls");

  changed.tool_args = "not json";
  EXPECT_EQ(read_back(changed, shown, original).choices.front().message.tool_calls->front().function.arguments, "{}");

  // Any other type: a text message; a response without choices gets one.
  LlmResponseView text{"Text", "done", {}, {}, {}};
  auto as_text = read_back(text, shown, original);
  EXPECT_EQ(as_text.choices.front().message.content, "done");
  EXPECT_FALSE(as_text.choices.front().message.tool_calls);
  EXPECT_EQ(as_text.choices.front().finish_reason, "stop");
  EXPECT_EQ(read_back(text, view_of(llm::ChatCompletionResponse{}), llm::ChatCompletionResponse{}).choices.size(), 1u);
}

TEST(PluginViews, ToolCallArgumentsAndResultsReadBackAsJsonOrText) {
  const PluginToolCall call{"id-1", "add", JsonValue{{"a", 1.5}}, {}};
  const ToolCallView call_shown = view_of(call);
  EXPECT_EQ(call_shown.args, "{\"a\":1.5}");

  ToolCallView call_changed = call_shown;
  call_changed.name = "sub";
  // Arguments unchanged: the same value.
  EXPECT_EQ(read_back(call_changed, call_shown, call).args.value(), call.args.value());
  call_changed.args = "[1,2]";
  EXPECT_EQ(read_back(call_changed, call_shown, call).args.value(), JsonValue::array({1, 2}));
  call_changed.args = "not json";
  EXPECT_EQ(read_back(call_changed, call_shown, call).args.value(), JsonValue("not json"));

  // Arguments the model wrote as text are shown compact with their numbers as written; a plugin's own text is
  // kept as the plugin wrote it.
  const PluginToolCall typed{
      "id-2", "add", ToolArguments(JsonValue{{"n", 1.2345678901234568e29}}, R"({"n": 123456789012345678901234567890})"),
      {}};
  const ToolCallView typed_shown = view_of(typed);
  EXPECT_EQ(typed_shown.args, R"({"n":123456789012345678901234567890})");
  ToolCallView typed_changed = typed_shown;
  typed_changed.args = R"({"n": -9223372036854775809})";
  EXPECT_EQ(read_back(typed_changed, typed_shown, typed).args.json_text(), R"({"n": -9223372036854775809})");

  const PluginToolResult result{true, JsonValue{{"n", 1}}, std::nullopt, {}};
  const ToolResultView result_shown = view_of(result);
  ToolResultView result_changed = result_shown;
  result_changed.success = false;
  result_changed.error = "bad";
  auto failed = read_back(result_changed, result_shown, result);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.result.value(), result.result.value());
  result_changed.result = "{\"n\":2}";  // a changed result text is kept as text, unparsed
  EXPECT_EQ(read_back(result_changed, result_shown, result).result.value(), JsonValue("{\"n\":2}"));

  // A result the tool wrote as text is shown as written, and comes back with that text when left alone.
  const PluginToolResult written{true, ToolOutput(JsonValue{{"a", 1}, {"z", 2}}, R"({"z": 2, "a": 1})"), {}, {}};
  const ToolResultView written_shown = view_of(written);
  EXPECT_EQ(written_shown.result, R"({"z": 2, "a": 1})");
  EXPECT_EQ(read_back(written_shown, written_shown, written).result.json_text(), R"({"z": 2, "a": 1})");
}

}  // namespace
}  // namespace tryx::react
