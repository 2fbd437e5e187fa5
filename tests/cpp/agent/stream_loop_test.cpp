// The streaming agentic loop: the items it yields, the messages it appends, and how it ends.
#include "agent/agentic_loop.hpp"

#include <gtest/gtest.h>

#include "react/hooks.hpp"
#include "stream_support.hpp"

namespace tryx::agent {
namespace {

using namespace testing;
using react::LoopEvent;

// What the sink saw, as short texts: "text:Hel", "thinking:x", "tool:echo:{...}:id", "done", "error:...".
std::string describe(const LoopEvent& event) {
  // Each kind of event gets its own prefix, so one list of strings can check kind, content and
  // order together. A tool call without an id prints "-" in its place.
  if (auto* e = std::get_if<react::TextStreamEvent>(&event)) return "text:" + e->text;
  if (auto* e = std::get_if<react::ThinkingStreamEvent>(&event)) return "thinking:" + e->text;
  if (auto* e = std::get_if<react::ToolCallStreamEvent>(&event))
    return "tool:" + e->name + ":" + to_json_text(e->args.value()) + ":" + e->id.value_or("-");
  if (std::holds_alternative<react::DoneStreamEvent>(event)) return "done";
  if (std::holds_alternative<react::StoppedStreamEvent>(event)) return "stopped";
  // Reached only by what the tests above let through; std::get throws if the event is not an error
  // either, so an unhandled kind cannot pass as one.
  return "error:" + std::get<react::LoopErrorEvent>(event).error.display();
}

// Each test gets a fresh fixture, but within a test the context, the seen items and the tool
// counter carry over from one engine to the next.
class StreamLoop : public ::testing::Test {
 protected:
  // Each inner list is the stream of one model call, so two lists script two steps. The provider
  // is replaced here, which restarts its call count and means it must be configured after this
  // call.
  std::unique_ptr<react::ReActEngine> engine(std::vector<std::vector<llm::LlmStreamItem>> scripts,
                                             std::uint64_t max_steps = 10) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    react::ReActEngineBuilder builder;
    builder.provider(provider_).max_steps(max_steps).telemetry_enabled(false).add_tool(echo_tool(tool_calls_));
    react::AgentHooks hooks;
    hooks.agent_id = "tester";
    // The registry is shared with the fixture, which lets a test put its own hooks into the
    // engine's loop.
    hooks.hooks = hook_registry_;
    builder.hooks(hooks);
    return std::move(builder).build().value();
  }

  // Drives the loop; the sink refuses once it has taken `accept` items.
  LoopEnd drive(react::ReActEngine& engine, std::size_t accept = 1000) {
    LoopSink sink = [this, accept](const LoopEvent& event) -> asio::awaitable<bool> {
      // Recorded before the answer is given, so the refused item is in the list as well. With
      // accept = 1 the first item makes the size 1, and 1 < 1 refuses.
      seen_.push_back(describe(event));
      co_return seen_.size() < accept;
    };
    llm::LlmRequest request;
    request.model = "m";
    request.input = "task";
    // Blocks until the loop has ended, so the local request and sink outlive their use.
    return run_to_end(agentic_loop(request, engine, snapshot_, context_, sink));
  }

  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<std::atomic<int>> tool_calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<react::HookRegistry> hook_registry_ = std::make_shared<react::HookRegistry>();
  // Left empty: the echo tool is known to the engine but is not among the tools offered to the
  // model.
  llm::ToolSnapshot snapshot_;
  llm::Context context_ = llm::Context::create();
  std::vector<std::string> seen_;
};

TEST_F(StreamLoop, TextPiecesThenDoneAndOneAssistantMessage) {
  // The finish item closes the answer, so the text scripted after it must reach neither the sink
  // nor the message.
  auto e = engine({{reasoning("hmm"), text("Hel"), text("lo"), finish(), text("ignored")}});
  EXPECT_EQ(drive(*e), LoopEnd::finished);
  EXPECT_EQ(seen_, (std::vector<std::string>{"thinking:hmm", "text:Hel", "text:lo", "done"}));
  ASSERT_EQ(context_.messages.size(), 1u);
  EXPECT_EQ(std::get<llm::AssistantMessage>(context_.messages[0]).content, "Hello");
  // Every call offers load_skill after the snapshot's tools.
  EXPECT_EQ(provider_->offered().at(0), (std::vector<std::string>{"load_skill"}));
}

// The usage a stream reports at its end (after the finish reason) is the engine's, as a whole call's is.
TEST_F(StreamLoop, UsageOfTheStreamIsRecorded) {
  auto e = engine({{text("a"), finish()}});
  provider_->report_usage(llm::Usage{12, 3, 15, {}});
  EXPECT_EQ(drive(*e), LoopEnd::finished);
  EXPECT_EQ(e->last_prompt_tokens, 12u);
  EXPECT_EQ(e->last_completion_tokens, 3u);
}

TEST_F(StreamLoop, ToolCallsRunAsTheyArriveAndFeedTheNextStep) {
  // The keys are given as b, a and are expected back as a, b, both in the event and in the tool's
  // result.
  JsonValue args = JsonValue::parse(R"({"b":[true,null],"a":1})");
  // One call has an id and a known tool, the other has neither. The second script has no finish
  // item: the end of the stream ends the answer too.
  auto e = engine({{text("checking"), tool_call("c1", "echo", args), tool_call(std::nullopt, "nope", JsonValue::object()),
                    finish()},
                   {text("answer")}});
  EXPECT_EQ(drive(*e), LoopEnd::finished);
  EXPECT_EQ(seen_, (std::vector<std::string>{"text:checking", R"(tool:echo:{"a":1,"b":[true,null]}:c1)",
                                             "tool:nope:{}:-", "text:answer", "done"}));
  EXPECT_EQ(tool_calls_->load(), 1);
  // The engine counts the unknown tool's call as well, whereas the echo counter above rises only
  // when the tool runs.
  EXPECT_EQ(e->tool_calls.load(), 2u);
  // No assistant message for text that came with tool calls; two messages per call.
  ASSERT_EQ(context_.messages.size(), 5u);
  const auto& first_result = std::get<llm::ToolResultMessage>(context_.messages[1]);
  EXPECT_EQ(first_result.tool_call_id, "c1");
  EXPECT_EQ(first_result.content, R"({"echo":{"a":1,"b":[true,null]}})");
  const auto& unknown_call = std::get<llm::AssistantToolCallMessage>(context_.messages[2]);
  // The model gave no id, so one is made: "call_" and 36 more characters, 41 in all. The event
  // still shows "-", and only the messages carry the made id.
  EXPECT_EQ(unknown_call.tool_call_id.rfind("call_", 0), 0u);
  EXPECT_EQ(unknown_call.tool_call_id.size(), 5u + 36u);
  const auto& unknown_result = std::get<llm::ToolResultMessage>(context_.messages[3]);
  // The result must carry the same id as its call, or the two could not be matched in the next
  // request.
  EXPECT_EQ(unknown_result.tool_call_id, unknown_call.tool_call_id);
  // An unknown tool does not end the loop; the error becomes the result that the model reads in
  // the next step.
  EXPECT_EQ(unknown_result.content, "Error: Tool error: NotFound(\"nope\")");
  // The second call saw the results of the first.
  EXPECT_EQ(provider_->conversations().at(1).size(), 4u);
}

TEST_F(StreamLoop, ErrorItemEndsTheLoopAfterTheTextBeforeIt) {
  auto e = engine({{text("partial"), error_item("boom"), text("never")}});
  EXPECT_EQ(drive(*e), LoopEnd::failed);
  EXPECT_EQ(seen_, (std::vector<std::string>{"text:partial", "error:LLM error: LLM error: boom"}));
  // The sink already has "partial", but an answer that was cut off is not added to the
  // conversation.
  EXPECT_TRUE(context_.messages.empty());
}

TEST_F(StreamLoop, FailedCallIsOneErrorItem) {
  auto e = engine({{error_item("refused")}});
  // Makes the call itself fail instead of an item within its stream; the consumer still gets a
  // single error item.
  provider_->fail_open();
  EXPECT_EQ(drive(*e), LoopEnd::failed);
  EXPECT_EQ(seen_, (std::vector<std::string>{"error:LLM error: LLM error: refused"}));
}

// A run cut off by its step limit says so: the reader can tell it from an answer.
TEST_F(StreamLoop, StepLimitIsAnError) {
  auto zero = engine({{text("x")}}, 0);
  EXPECT_EQ(drive(*zero), LoopEnd::failed);
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "error:Step limit reached: the model gave no answer within max_steps = 0"}));
  // Checked before the next engine replaces the provider: with a limit of 0 the model is not
  // called at all.
  EXPECT_EQ(provider_->calls(), 0u);

  // Items pile up across runs of one fixture, and the sink compares their total with its limit.
  seen_.clear();
  // The tool call uses up the only step, so its result is never sent and the second script stays
  // unread.
  auto one = engine({{text("let me check"), tool_call("c", "echo", JsonValue::object())}, {text("late")}}, 1);
  EXPECT_EQ(drive(*one), LoopEnd::failed);
  EXPECT_EQ(seen_, (std::vector<std::string>{"text:let me check", "tool:echo:{}:c",
                                             "error:Step limit reached: the model gave no answer within max_steps = 1"}));
  EXPECT_EQ(provider_->calls(), 1u);
}

TEST_F(StreamLoop, ConsumerThatStopsEndsTheLoopAtOnce) {
  auto e = engine({{text("a"), tool_call("c", "echo", JsonValue::object()), text("b")}, {text("next")}});
  // Refusing the first text is neither success nor failure: no "done" or error follows, and the
  // tool call behind it does not run.
  EXPECT_EQ(drive(*e, 1), LoopEnd::abandoned);
  EXPECT_EQ(seen_, (std::vector<std::string>{"text:a"}));
  EXPECT_EQ(tool_calls_->load(), 0);
  EXPECT_EQ(provider_->calls(), 1u);
}

// Answers every event it is registered for with an error decision, whatever the tool or its
// arguments.
class AbortingHook final : public react::Hook {
 public:
  asio::awaitable<react::HookDecision> call(react::HookEvent, const react::HookContext&) override {
    co_return react::HookDecision::error("not this tool");
  }
};

TEST_F(StreamLoop, BeforeToolCallErrorStopsBeforeTheToolRuns) {
  hook_registry_->register_hook(react::HookEvent::BeforeToolCall, std::make_shared<AbortingHook>());
  auto e = engine({{tool_call("c", "echo", JsonValue::object()), text("more")}});
  EXPECT_EQ(drive(*e), LoopEnd::failed);
  // The consumer sees the tool call before the hook is asked, so the event alone does not mean
  // that the tool ran.
  EXPECT_EQ(seen_, (std::vector<std::string>{"tool:echo:{}:c", "error:Hook abort: not this tool"}));
  EXPECT_EQ(tool_calls_->load(), 0);
  // The refused call leaves no message behind, so the conversation holds no call without a result.
  EXPECT_TRUE(context_.messages.empty());
}

}  // namespace
}  // namespace tryx::agent
