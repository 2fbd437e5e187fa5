// Streaming runs on an agent value: the events a consumer sees, what goes back into the agent however the
// run ends, and the chunk channel with the chunk texts.
#include "agent/stream_run.hpp"

#include <algorithm>
#include <cctype>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "react/hooks.hpp"
#include "react/plugins.hpp"
#include "cancelled_on_the_way.hpp"
#include "stream_support.hpp"

namespace tryx::agent {
namespace {

using namespace testing;

std::string describe(const react::AgentStreamEvent& event) {
  if (auto chunk = chunk_of(event)) return *chunk ? chunk->value() : "error:" + chunk->error();
  return std::holds_alternative<react::DoneStreamEvent>(event) ? "done" : "stopped";
}

class DecidingHook final : public react::Hook {
 public:
  explicit DecidingHook(react::HookDecision decision) : decision_(std::move(decision)) {}
  asio::awaitable<react::HookDecision> call(react::HookEvent, const react::HookContext& context) override {
    seen.push_back(context.data);
    co_return decision_;
  }
  std::vector<std::unordered_map<std::string, std::string>> seen;

 private:
  react::HookDecision decision_;
};

class StreamRunTest : public ::testing::Test {
 protected:
  // The agent has no system prompt unless one is given, so that conversations read as the test wrote them.
  std::shared_ptr<Agent> agent(std::vector<std::vector<llm::LlmStreamItem>> scripts, std::string system_prompt = "") {
    auto owned = std::make_unique<ScriptedProvider>(std::move(scripts));
    provider_ = owned.get();
    auto router = std::make_shared<llm::LlmRouter>();
    router->insert("openai", std::move(owned));
    AgentConfig config;
    config.system_prompt = std::move(system_prompt);
    auto value = Agent::from_config(config, router);
    value->context.add_message(llm::UserMessage{"earlier"});
    return value;
  }

  // Pumps a run of the task; the sink stops after taking `accept` events.
  void pump(const std::shared_ptr<Agent>& value, const std::string& task, std::size_t accept = 1000) {
    auto run = StreamRun::start(value, task);
    EventSink sink = [this, accept](const react::AgentStreamEvent& event) -> asio::awaitable<bool> {
      seen_.push_back(describe(event));
      co_return seen_.size() < accept;
    };
    run_to_end([](StreamRun& r, EventSink s) -> asio::awaitable<bool> {
      co_await r.pump(std::move(s));
      co_return true;
    }(*run, std::move(sink)));
  }

  std::vector<std::string> conversation(Agent& value) {
    std::vector<std::string> out;
    for (const auto& message : value.context.messages) {
      std::visit(
          [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, llm::AssistantToolCallMessage>) {
              out.push_back("call:" + m.name);
            } else if constexpr (std::is_same_v<M, llm::ToolResultMessage>) {
              out.push_back("result:" + m.content);
            } else {
              out.push_back(m.content);
            }
          },
          message);
    }
    return out;
  }

  ScriptedProvider* provider_ = nullptr;
  std::vector<std::string> seen_;
};

TEST_F(StreamRunTest, ReadToTheEndCompletesAndKeepsTheEngineForTheNextRun) {
  auto value = agent({{reasoning("plan"), tool_call(std::nullopt, "nope", JsonValue::parse(R"({"x":1})")), finish()},
                      {text("Hel"), text("lo")},
                      {text("again")}});
  auto complete_hook = std::make_shared<DecidingHook>(react::HookDecision::proceed());
  value->hooks->register_hook(react::HookEvent::OnComplete, complete_hook);

  pump(value, "task");
  EXPECT_EQ(seen_, (std::vector<std::string>{R"({"text":"plan","type":"thinking"})",
                                             R"({"args":{"x":1},"id":null,"name":"nope","type":"tool_call"})", "Hel",
                                             "lo", "done"}));
  EXPECT_EQ(conversation(*value),
            (std::vector<std::string>{"earlier", "task", "call:nope", "result:Error: Tool error: NotFound(\"nope\")",
                                      "Hello"}));
  EXPECT_EQ(value->context.message_count, 5u);
  ASSERT_TRUE(value->engine_slot);
  ASSERT_TRUE(value->tool_snapshot_slot);
  EXPECT_EQ(value->last_tool_calls, 1u);
  ASSERT_EQ(complete_hook->seen.size(), 2u);  // the loop's, then the run's
  EXPECT_EQ(complete_hook->seen[1].at("total_tokens"), "0");

  const react::ReActEngine* first_engine = value->engine_slot.get();
  seen_.clear();
  pump(value, "second");
  EXPECT_EQ(seen_, (std::vector<std::string>{"again", "done"}));
  EXPECT_EQ(value->engine_slot.get(), first_engine);
  EXPECT_EQ(provider_->offered().at(2), (std::vector<std::string>{"load_skill"}));
}

// A streamed run sends the conversation a whole run sends: the system prompt first, once.
TEST_F(StreamRunTest, SystemPromptGoesFirstOnce) {
  auto value = agent({{text("one")}, {text("two")}}, "Be brief.");
  pump(value, "task");
  pump(value, "again");
  auto sent = provider_->conversations();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_FALSE(sent[0].empty());
  ASSERT_TRUE(std::holds_alternative<llm::SystemMessage>(sent[0][0]));
  EXPECT_EQ(std::get<llm::SystemMessage>(sent[0][0]).content, "Be brief.");
  EXPECT_EQ(conversation(*value), (std::vector<std::string>{"Be brief.", "earlier", "task", "one", "again", "two"}));
  EXPECT_EQ(std::count_if(sent[1].begin(), sent[1].end(),
                          [](const llm::LlmMessage& m) { return std::holds_alternative<llm::SystemMessage>(m); }),
            1);
}

// However a consumer leaves the run, the conversation comes back into the agent value.
TEST_F(StreamRunTest, StoppingAtDoneWritesTheConversationBack) {
  auto value = agent({{text("answer")}});
  pump(value, "task", 2);
  EXPECT_EQ(seen_, (std::vector<std::string>{"answer", "done"}));
  EXPECT_EQ(conversation(*value), (std::vector<std::string>{"earlier", "task", "answer"}));
  EXPECT_FALSE(value->engine_slot);
  EXPECT_FALSE(value->last_token_usage);
}

TEST_F(StreamRunTest, StoppingMidAnswerWritesBackWhatTheRunHad) {
  auto value = agent({{text("a"), text("b")}});
  pump(value, "task", 1);
  EXPECT_EQ(seen_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(conversation(*value), (std::vector<std::string>{"earlier", "task"}));
  EXPECT_FALSE(value->engine_slot);
}

TEST_F(StreamRunTest, DroppedBeforeItPumpsGivesTheMessagesBack) {
  auto value = agent({{text("never")}});
  {
    auto run = StreamRun::start(value, "task");
    EXPECT_TRUE(value->context.messages.empty());
  }
  EXPECT_EQ(conversation(*value), (std::vector<std::string>{"earlier"}));
  EXPECT_EQ(provider_->calls(), 0u);
}

TEST_F(StreamRunTest, FailureIsOneSessionErrorAndTheConversationComesBack) {
  auto value = agent({{text("partial"), error_item("boom")}});
  pump(value, "task");
  EXPECT_EQ(seen_, (std::vector<std::string>{"partial", "error:Session error: LLM error: LLM error: boom"}));
  EXPECT_EQ(conversation(*value), (std::vector<std::string>{"earlier", "task"}));
  EXPECT_FALSE(value->engine_slot);
}

TEST_F(StreamRunTest, OnErrorAbortTurnsTheFailureIntoDone) {
  auto value = agent({{error_item("boom")}});
  auto hook = std::make_shared<DecidingHook>(react::HookDecision::abort());
  value->hooks->register_hook(react::HookEvent::OnError, hook);
  pump(value, "task");
  EXPECT_EQ(seen_, (std::vector<std::string>{"done"}));
  ASSERT_EQ(hook->seen.size(), 1u);
  EXPECT_EQ(hook->seen[0].at("error"), "LLM error: LLM error: boom");
}

// Drops the text piece "skip" and upper-cases the others; every other hook point passes values through.
class TextPlugin final : public react::Plugin {
 public:
  std::string name() const override { return "text"; }
  asio::awaitable<std::optional<react::PluginLlmRequest>> on_llm_request(react::PluginLlmRequest r) override {
    co_return r;
  }
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(llm::ChatCompletionResponse r) override {
    co_return r;
  }
  asio::awaitable<std::optional<react::PluginToolCall>> on_tool_call(react::PluginToolCall c) override { co_return c; }
  asio::awaitable<std::optional<react::PluginToolResult>> on_tool_result(react::PluginToolResult r) override {
    co_return r;
  }
  asio::awaitable<std::optional<react::AgentStreamEvent>> on_stream_event(react::AgentStreamEvent event) override {
    if (auto* text = std::get_if<react::TextStreamEvent>(&event)) {
      if (text->text == "skip") co_return std::nullopt;
      for (char& c : text->text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    co_return event;
  }
};

TEST_F(StreamRunTest, PluginsSeeEveryEventAndMayDropOne) {
  auto value = agent({{text("a"), text("skip"), text("b")}});
  value->plugins.register_plugin(std::make_shared<TextPlugin>());
  pump(value, "task");
  EXPECT_EQ(seen_, (std::vector<std::string>{"A", "B", "done"}));
  // The conversation keeps the answer as the model gave it.
  EXPECT_EQ(conversation(*value).back(), "askipb");
}

TEST(ChunkChannel, HoldsItsCapacityThenWaitsAndEndsOnceReported) {
  auto [sender, receiver] = make_chunk_channel(2);
  std::vector<std::string> got;
  run_to_end([](ChunkSender s, std::shared_ptr<ChunkReceiver> r, std::vector<std::string>& out)
                 -> asio::awaitable<bool> {
    // The third send has to wait for a reader; the reader runs beside it on the same context.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<ChunkReceiver> reader, std::vector<std::string>& into) -> asio::awaitable<void> {
          for (;;) {
            Received item = co_await reader->receive();
            if (auto* chunk = std::get_if<Chunk>(&item)) {
              into.push_back(*chunk ? chunk->value() : "error:" + chunk->error());
              continue;
            }
            into.push_back(std::get<ChunkEnd>(item) == ChunkEnd::complete ? "complete" : "exhausted");
            if (std::get<ChunkEnd>(item) == ChunkEnd::exhausted) co_return;
          }
        }(r, out),
        asio::detached);
    EXPECT_TRUE(co_await s.send(Chunk(std::string("a"))));
    EXPECT_TRUE(co_await s.send(Chunk(fail(std::string("bad")))));
    EXPECT_TRUE(co_await s.send(Chunk(std::string("c"))));
    co_return true;
  }(std::move(sender), receiver, got));
  // The sender was dropped with the coroutine; the reader saw the end, then every later report is exhausted.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "error:bad", "c", "complete", "exhausted"}));
  Received again = run_to_end(receiver->receive());
  EXPECT_EQ(std::get<ChunkEnd>(again), ChunkEnd::exhausted);
}

TEST(ChunkChannel, SenderStopsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_chunk_channel(1);
  std::weak_ptr<ChunkReceiver> weak = receiver;
  bool first = false;
  bool second = true;
  run_to_end([](ChunkSender& s, std::shared_ptr<ChunkReceiver> r, bool& a, bool& b) -> asio::awaitable<bool> {
    a = co_await s.send(Chunk(std::string("kept")));
    r.reset();  // the last holder: the queued chunk is dropped and sends fail
    b = co_await s.send(Chunk(std::string("lost")));
    co_return true;
  }(sender, std::move(receiver), first, second));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(weak.expired());
}

TEST(ChunkChannel, CancelledReaderLeavesWithoutTakingAChunk) {
  auto [sender, receiver] = make_chunk_channel(4);
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool cancelled_reader_ended = false;
  asio::co_spawn(io, receiver->receive(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Received) {
                   cancelled_reader_ended = error != nullptr;
                 }));
  io.poll();  // the reader is waiting now
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled_reader_ended);
  std::optional<Received> next;
  asio::co_spawn(io, receiver->receive(), [&](std::exception_ptr, Received item) { next = std::move(item); });
  asio::co_spawn(io, sender.send(Chunk(std::string("kept"))), asio::detached);
  io.restart();  // the polls above ran out of work, which stops the context
  io.run();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<Chunk>(*next).value(), "kept");
}

// A reader whose task goes on after a cancellation (as the Python iterator's does) and is cancelled on its way
// to the wait: the wait ends at once instead of holding the receiver until a chunk comes.
TEST(ChunkChannel, ReaderCancelledBeforeItWaitsDoesNotWait) {
  asio::io_context io;  // outlives the channel
  auto [sender, receiver] = make_chunk_channel(4);
  auto ended = tryx::testing::wait_cancelled_on_the_way<Received>(io, [r = receiver] { return r->receive(); });
  ASSERT_TRUE(ended.has_value()) << "the cancelled reader is still waiting";
  EXPECT_TRUE(ended->error);
}

}  // namespace
}  // namespace tryx::agent
