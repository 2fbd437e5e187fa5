// The agent run against the scripted local chat server: tools, answers, retries, time limit, hooks, plugins,
// load_skill and its cache.
#include <atomic>
#include <stdexcept>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <ostream>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "llm/chat_server.hpp"
#include "react/engine.hpp"
#include "react/shell_tool.hpp"
#include "react/test_support.hpp"

namespace tryx::agent {
namespace {

using namespace std::chrono_literals;
using llm::testing::ChatServerTest;
using tryx::testing::run_awaitable;

// Builds one tool call in the chat-completions form. The arguments go in as text, not as nested
// JSON, because that is how a model sends them; this lets a test pass text that is malformed or
// not an object.
JsonValue call(const std::string& id, const std::string& name, const std::string& arguments) {
  return JsonValue{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// Builds a script entry that makes the server give a chat completion. Null tool calls and null
// usage leave their fields out altogether, so a plain answer("x") has neither. Content may itself
// be null, as in the answers here that just ask for tools.
JsonValue answer(const JsonValue& content, JsonValue tool_calls = nullptr, const std::string& finish = "stop",
                 JsonValue usage = nullptr) {
  JsonValue message{{"role", "assistant"}, {"content", content}};
  if (!tool_calls.is_null()) message["tool_calls"] = std::move(tool_calls);
  // The extra pair of braces around the choice makes "choices" an array with one object in it;
  // with one pair less the list of name and value pairs would itself become an object.
  JsonValue body{{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", "test-model"},
                 {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}};
  if (!usage.is_null()) body["usage"] = std::move(usage);
  return JsonValue{{"json", body}};
}

// Builds a script entry with an HTTP status and a raw text body. The body is not wrapped as JSON,
// so the text appears unchanged at the end of the error that the agent reports, as in "HTTP 504
// Gateway Timeout: b".
JsonValue failure(int status, const std::string& body) { return JsonValue{{"status", status}, {"body", body}}; }

// The tool gives its arguments back under "echoed", so the result text in the next request shows
// exactly what reached it, after any repair by the agent or change by a plugin.
std::shared_ptr<react::FunctionTool> echo_tool() {
  return std::make_shared<react::FunctionTool>(
      "echo", "Echo the arguments", "general",
      JsonValue{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
      [](const JsonValue& args) -> react::ToolResult { return JsonValue{{"echoed", args}}; }, false);
}

// Answers each event with the same decision and keeps a record of the calls. Tests hold the shared
// pointer after registering it, and read the count and the latest event data once the run has
// ended.
class FixedHook final : public react::Hook {
 public:
  explicit FixedHook(react::HookDecision decision, bool throws = false) : decision_(std::move(decision)), throws_(throws) {}
  // The count and the data are stored before the throw, so a throwing hook is still seen as
  // called. Because of the co_return this is a coroutine: the exception comes out where the caller
  // awaits it, not where call() is invoked.
  asio::awaitable<react::HookDecision> call(react::HookEvent, const react::HookContext& context) override {
    ++calls;
    last_data = context.data;
    if (throws_) throw std::runtime_error("hook failed");
    co_return decision_;
  }
  std::atomic<int> calls{0};
  std::unordered_map<std::string, std::string> last_data;

 private:
  react::HookDecision decision_;
  bool throws_;
};

// Runs the agent and drops its result (a completion handler cannot take the result type, which has no
// empty state).
asio::awaitable<void> run_dropping_result(std::shared_ptr<Agent> agent, std::string task) {
  // Both parameters are taken by value, so the coroutine's frame owns the agent and the task for
  // as long as the run is suspended, whatever the caller does with its own copies.
  auto result = co_await agent->run(std::move(task));
  (void)result;
}

// Joins the scripted server of the base fixture with a manual clock. Script entries are used up in
// request order, one for each HTTP attempt, so a retry takes the next entry just as a new model
// call does.
class AgentRun : public ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    // The log capture is one instance for the whole process. Without clearing it, lines logged by
    // an earlier test would count in the tests that look for a message or count it.
    tryx::testing::LogCapture::instance().clear();
  }

  // The base URL, model and key are overwritten whatever the config holds; a test that needs
  // another address has to call Agent::create itself. Limits, breaker and time limit pass through
  // as given.
  std::shared_ptr<Agent> make_agent(AgentConfig config = {}) {
    config.base_url = server_->base_url();
    config.model = "test-model";
    config.api_key = "test-key";
    return Agent::create(std::move(config), clock_);
  }

  // Parses the body of the request with this index, counted from 0 in order of arrival. EXPECT_GT
  // does not stop the function, so for a request that was not made at() then throws. The result is
  // a value of its own: keep it in a variable before taking references into it.
  JsonValue request_body(std::size_t index) {
    auto requests = server_->requests();
    EXPECT_GT(requests.size(), index);
    return parse_json(requests.at(index).at("body").get<std::string>()).value();
  }

  // Agents made in one test share this clock, so sleeps() lists the waits of all of them together.
  // Tests compare the recorded waits and move the time forward with advance().
  std::shared_ptr<react::ManualClock> clock_ = std::make_shared<react::ManualClock>();
};

// One answer asks for three tools: a function, a shell command and a name that is not registered.
// The unknown name must not end the run; it becomes an error text for the model and still counts,
// which gives 3 tool calls.
TEST_F(AgentRun, ToolsRunAndTheirResultsReachTheNextCall) {
  server_->script(JsonValue::array(
      {answer(nullptr,
              {call("c1", "echo", R"({"text":"hi"})"), call("c2", "bash", R"({"command":"printf shell"})"),
               call("c3", "weather", "{}")},
              "tool_calls", {{"prompt_tokens", 11}, {"completion_tokens", 3}, {"total_tokens", 14}}),
       answer("Checked the tools.\nFinal Answer:  42 ")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  ASSERT_TRUE(register_tool(*agent, std::make_shared<react::ShellTool>("bash", std::nullopt)));

  auto result = run_awaitable(agent->run("use the tools"));
  ASSERT_TRUE(result) << result.error().display();
  // The text after "Final Answer:" is cut out and trimmed, so "Checked the tools.\nFinal Answer:
  // 42 " gives "42". The conversation, checked at the end of the test, keeps the whole text with
  // its spaces.
  EXPECT_EQ(*result, "42");

  // The first call offers the tools (load_skill once, last) and starts with the system prompt.
  auto first = request_body(0);
  EXPECT_EQ(first["messages"][0], (JsonValue{{"role", "system"}, {"content", "You are a helpful assistant."}}));
  EXPECT_EQ(first["messages"][1]["content"], "use the tools");
  // Two tools were registered and load_skill is added by the agent, which gives three.
  ASSERT_EQ(first["tools"].size(), 3u);
  EXPECT_EQ(first["tools"][2]["function"]["name"], "load_skill");

  // The second call sees each tool call followed by its result, the unknown tool's as an error text.
  auto second = request_body(1);
  const auto& messages = second["messages"];
  // Results are gathered in message order, which has to match the order of the calls c1, c2, c3
  // for the checks by index to hold.
  std::vector<std::string> results;
  for (const auto& message : messages) {
    if (message["role"] == "tool") results.push_back(message["content"]);
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], R"({"echoed":{"text":"hi"}})");
  EXPECT_EQ(parse_json(results[1]).value()["stdout"], "shell");
  EXPECT_EQ(results[2], "Error: Tool error: NotFound(\"weather\")");

  // The answer's assistant message is in the conversation once.
  auto [lock, context] = agent->lock_context();
  // The lock has to stay in scope while context is used. The last message is the answer and the
  // one before it a tool result; a second assistant message there would mean that the answer had
  // been stored twice.
  ASSERT_TRUE(std::holds_alternative<llm::AssistantMessage>(context.messages.back()));
  EXPECT_EQ(std::get<llm::AssistantMessage>(context.messages.back()).content, "Checked the tools.\nFinal Answer:  42 ");
  EXPECT_FALSE(std::holds_alternative<llm::AssistantMessage>(context.messages[context.messages.size() - 2]));
  auto metrics = agent->metrics->values();
  EXPECT_EQ(metrics.total_runs, 1u);
  EXPECT_EQ(metrics.total_tool_calls, 3u);
  // Just the first answer carries usage, so the sum over both calls is its 11 prompt tokens.
  EXPECT_EQ(metrics.total_prompt_tokens, 11u);
}

// An engine taken from the slot keeps its counter; the metric counts each run's own calls once.
TEST_F(AgentRun, ToolCallsOfAReusedEngineAreCountedOnce) {
  // Each run uses two entries, a tool call and then an answer.
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "echo", "{}")}, "tool_calls"), answer("one"),
                                    answer(nullptr, {call("c2", "echo", "{}")}, "tool_calls"), answer("two")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  ASSERT_TRUE(run_awaitable(agent->run("first")));
  const react::ReActEngine* engine = agent->engine_slot.get();
  ASSERT_TRUE(run_awaitable(agent->run("second")));
  EXPECT_EQ(agent->engine_slot.get(), engine);  // the same engine served both runs
  // The engine's own counter stands at 1 after the first run and at 2 after the second. Adding it
  // whole each time would give 1 + 2 = 3; adding what each run contributed gives 1 + 1 = 2.
  EXPECT_EQ(agent->metrics->values().total_tool_calls, 2u);
}

// Arguments that are not a JSON object never reach the tool: the model is told why (the reader's message, or
// what the value is instead), and the call goes into the conversation with an empty object, so that the next
// request stays valid. The empty text and null are an empty object (a tool without parameters).
TEST_F(AgentRun, ArgumentsThatAreNotAJsonObjectNeverReachTheTool) {
  // The first text breaks off after 12 characters inside a string, and the second has "}" as its
  // ninth character where a digit must follow the point; these are the columns in the expected
  // messages. The last three parse well but are a number, an array and a string.
  server_->script(JsonValue::array({answer(nullptr,
                                           {call("c1", "echo", R"({"city": "Os)"), call("c2", "echo", R"({"n": 1.})"),
                                            call("c3", "echo", ""), call("c4", "echo", "null"), call("c5", "echo", "42"),
                                            call("c6", "echo", "[]"), call("c7", "echo", R"("text")")},
                                           "tool_calls"),
                                    answer("done")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> results;
  std::vector<std::string> sent_arguments;
  const JsonValue second = request_body(1);
  for (const auto& message : second["messages"]) {
    if (message["role"] == "tool") results.push_back(message["content"]);
    // The calls came in one answer, yet each goes back in an assistant message of its own. That is
    // why index 0 is enough here and seven messages yield seven argument texts.
    if (message.contains("tool_calls")) sent_arguments.push_back(message["tool_calls"][0]["function"]["arguments"]);
  }
  const std::string told = "Error: the arguments of this call are ";
  const std::string retry = ", so the tool 'echo' did not run. Call it again with its arguments as one JSON object.";
  EXPECT_EQ(results, (std::vector<std::string>{
                         told + "not valid JSON (syntax error while parsing value - invalid string: missing closing "
                                "quote at line 1 column 12)" + retry,
                         told + "not valid JSON (syntax error while parsing value - invalid number; expected digit "
                                "after '.' at line 1 column 9)" + retry,
                         R"({"echoed":{}})",
                         R"({"echoed":{}})", told + "a JSON number, not an object" + retry,
                         told + "a JSON array, not an object" + retry, told + "a JSON string, not an object" + retry}));
  // All seven are "{}", also for the two calls that ran with an empty object, so the broken text
  // is not sent back to the service.
  EXPECT_EQ(sent_arguments, (std::vector<std::string>(7, "{}")));
}

// The presence of tool calls decides, not the finish reason. If "stop" were taken as the end, the
// run would return "calling" after one request instead of making the second.
TEST_F(AgentRun, ToolCallsUnderStopFinishReasonStillRun) {
  server_->script(JsonValue::array({answer("calling", {call("c1", "echo", R"({"text":"x"})")}, "stop"),
                                    answer("done")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(server_->requests().size(), 2u);
}

// Statuses 503 and 429 are both worth another attempt. Three attempts have two waits between them,
// and the second wait is twice the first: 500 ms, then 1000 ms.
TEST_F(AgentRun, TransientFailuresAreRetriedWithBackoff) {
  server_->script(JsonValue::array({failure(503, "busy"), failure(429, "slow down"), answer("fine")}));
  AgentConfig config;
  config.rate_limit = react::RateLimitConfig{60s, 1s, 40, 3, true};
  auto agent = make_agent(config);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "fine");
  EXPECT_EQ(server_->requests().size(), 3u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<react::Duration>{500ms, 1000ms}));
  EXPECT_EQ(agent->circuit_breaker.state(), react::CircuitState::Closed);
  EXPECT_EQ(agent->circuit_breaker.failure_count(), 0u);  // the success reset the two failures
}

// The fourth value of the limit, here 2, counts attempts in total and not extra ones: the 502 and
// the 504 use them up, and "late" is not asked for. The breaker counts both attempts, while the
// metrics count one failed run.
TEST_F(AgentRun, RetriesEndAtTheAttemptLimitAndCountOnTheBreaker) {
  server_->script(JsonValue::array({failure(502, "a"), failure(504, "b"), answer("late")}));
  AgentConfig config;
  config.rate_limit = react::RateLimitConfig{60s, 1s, 40, 2, true};
  auto agent = make_agent(config);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_FALSE(result);
  // The error shown is that of the last attempt, the 504, with its body at the end.
  EXPECT_EQ(result.error().display(),
            "Session error: ReAct run error: LLM error: HTTP error: HTTP 504 Gateway Timeout: b");
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(agent->circuit_breaker.failure_count(), 2u);
  EXPECT_EQ(agent->metrics->values().failed_runs, 1u);
}

// Whether to retry is judged by the status itself. A search for numbers in the error text would
// find the 503 in this body and send the request again.
TEST_F(AgentRun, ClientErrorsAreNotRetriedWhateverTheirText) {
  // The body mentions 503 and the URL holds a port number; neither makes a 400 retryable.
  server_->script(JsonValue::array({failure(400, "upstream said 503 Service Unavailable"), answer("never")}));
  auto agent = make_agent();
  auto result = run_awaitable(agent->run("task"));
  ASSERT_FALSE(result);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
  // The run's messages stay in the conversation and the slots stay empty.
  auto [lock, context] = agent->lock_context();
  ASSERT_EQ(context.messages.size(), 2u);  // system prompt, task
  EXPECT_EQ(agent->engine_slot, nullptr);
}

TEST_F(AgentRun, RefusedConnectionsAreRetried) {
  AgentConfig config;
  // This agent is created directly, since make_agent would replace the address with that of the
  // running server.
  config.base_url = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  config.model = "test-model";
  auto agent = Agent::create(std::move(config), clock_);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("LLM error: HTTP error: error sending request"), std::string::npos)
      << result.error().display();
  // No rate limit is configured here, and the defaults also lead to two waits, so a refused
  // connection gets three attempts.
  EXPECT_EQ(clock_->sleeps(), (std::vector<react::Duration>{500ms, 1000ms}));
}

// A base URL that cannot be used fails before anything is sent: no retry, and the breaker does not count it,
// so every run reports the real error rather than "Circuit breaker is open".
TEST_F(AgentRun, FailuresBeforeSendingAreNeitherRetriedNorHeldAgainstTheService) {
  for (const char* base_url : {"ht tp://not a url", "file:///etc", "gopher://127.0.0.1:1/x"}) {
    AgentConfig config;
    config.base_url = base_url;
    config.model = "test-model";
    config.rate_limit = react::RateLimitConfig{60s, 1s, 100, 3, true};
    // The breaker opens at its first counted failure. Were these errors counted, the second run
    // for an address would report the open breaker instead of the builder error; that is why each
    // address is tried three times.
    config.circuit_breaker = react::CircuitBreakerConfig{1, 600s};
    auto agent = Agent::create(std::move(config), clock_);
    for (int run = 0; run < 3; ++run) {
      auto result = run_awaitable(agent->run("task"));
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().display().find("LLM error: HTTP error: builder error"), std::string::npos)
          << base_url << ": " << result.error().display();
    }
    // The clock is shared by the agents of all three addresses, so the list must still be empty
    // after each of them.
    EXPECT_TRUE(clock_->sleeps().empty()) << base_url;
  }
}

TEST_F(AgentRun, TheRateLimiterWaitsForTheWindowAndTheOpenBreakerRefuses) {
  server_->script(JsonValue::array({answer("one"), answer("two"), failure(400, "bad")}));
  AgentConfig config;
  // The limit allows one call in 60 seconds and one attempt for a call. The waits for admission
  // are counted apart from the attempts, which is why the log line speaks of 1/3 although a failed
  // request is not repeated.
  config.rate_limit = react::RateLimitConfig{60s, 1s, 1, 1, true};
  config.circuit_breaker = react::CircuitBreakerConfig{1, 600s};
  auto agent = make_agent(config);
  ASSERT_TRUE(run_awaitable(agent->run("first")));
  ASSERT_TRUE(run_awaitable(agent->run("second")));
  EXPECT_EQ(clock_->sleeps(), (std::vector<react::Duration>{60s}));  // until the first admission left the window
  EXPECT_TRUE(tryx::testing::LogCapture::instance().contains(
      "[RateLimiter] Waiting 60s for rate limit reset (attempt 1/3)"));

  // Moves the second run's admission out of the window, so the third run meets the server's 400
  // and not the limit.
  clock_->advance(60s);
  ASSERT_FALSE(run_awaitable(agent->run("third")));  // the 400 opens the breaker (one failure allowed)
  auto refused = run_awaitable(agent->run("fourth"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Session error: ReAct run error: Resilience error: Circuit breaker is open");
  // The fourth run is refused before anything is sent, so the server has seen three requests for
  // four runs.
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A run that the limit still refuses after its waits says that the limit is the agent's own, and how to raise it.
TEST_F(AgentRun, ARunRefusedByTheRateLimitNamesTheLimit) {
  AgentConfig config;
  // With a capacity of 0 no call can be admitted however long the run waits, so the refusal is
  // certain and the server needs no script.
  config.rate_limit = react::RateLimitConfig{90s, 1s, 0, 3, true};
  auto agent = make_agent(config);
  auto refused = run_awaitable(agent->run("task"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Session error: ReAct run error: Resilience error: Rate limit exceeded: the agent's own limit of 0 calls "
            "per 90 s; its AgentConfig's rate_limit_capacity raises it");
  EXPECT_TRUE(server_->requests().empty());
}

// The first wait of a limiter says what the limit is and how to raise it, once for the agent and its copies.
TEST_F(AgentRun, TheFirstWaitForTheRateLimitIsToldOnce) {
  server_->script(JsonValue::array({answer("one"), answer("two"), answer("three")}));
  AgentConfig config;
  config.rate_limit = react::RateLimitConfig{60s, 1s, 1, 3, true};
  auto agent = make_agent(config);
  ASSERT_TRUE(run_awaitable(agent->run("first")));
  EXPECT_EQ(tryx::testing::LogCapture::instance().count("[RateLimiter] LLM calls are limited"), 0u);
  ASSERT_TRUE(run_awaitable(agent->run("second")));
  // The copy shares the limiter with its origin. Its run has to wait because of the call admitted
  // for the second run, although it is the copy's first; this gives two waits in all but one
  // notice.
  auto copy = fork_agent(*agent);
  ASSERT_TRUE(run_awaitable(copy->run("third")));
  EXPECT_EQ(clock_->sleeps().size(), 2u);
  EXPECT_EQ(tryx::testing::LogCapture::instance().count(
                "[RateLimiter] LLM calls are limited to 1 per 60s for this agent and now wait for the limit; "
                "AgentConfig's rate_limit_capacity and rate_limit_window_secs raise it"),
            1u);
  EXPECT_EQ(tryx::testing::LogCapture::instance().count("[RateLimiter] Waiting 60s for rate limit reset"), 2u);
}

// The command would sleep for 30 seconds. The test uses real time, because it has to show that the
// cancellation reaches a running shell process.
TEST_F(AgentRun, CancellingARunStopsItsShellCommandAndKeepsTheConversation) {
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "bash", R"({"command":"sleep 30"})")}, "tool_calls")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, std::make_shared<react::ShellTool>("bash", std::nullopt)));

  // The run needs a cancellation slot, so the test drives its own context instead of using
  // run_awaitable. One thread runs both the coroutine and the timer; a cancellation signal may not
  // be emitted at the same time as the operation using its slot proceeds on another thread.
  asio::io_context context(1);
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(context, run_dropping_result(agent, "sleep please"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   ended = error;
                   finished = true;
                 }));
  // The 300 milliseconds leave time for the model's answer to arrive and the command to start
  // before the signal is sent.
  asio::steady_timer timer(context, std::chrono::milliseconds(300));
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  // Returns when no work is left on the context. A command that went on would keep it here for
  // about 30 seconds, which the limit of 10 seconds below would show.
  context.run();

  EXPECT_TRUE(finished);
  EXPECT_TRUE(ended != nullptr);  // the run ended by its cancellation, not with an answer
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto [lock, conversation] = agent->lock_context();
  ASSERT_GE(conversation.messages.size(), 2u);
  // Index 0 holds the system prompt, so the task is at index 1. It was stored before the run was
  // cancelled and is not taken back.
  EXPECT_EQ(std::get<llm::UserMessage>(conversation.messages[1]).content, "sleep please");
}

TEST_F(AgentRun, SlowAnswersHitTheTimeLimit) {
  // The inner ["json"] takes the body out of the wrapper that answer() adds, so that it can stand
  // beside the delay in one entry. The delay has to exceed the limit of one second set below.
  server_->script(JsonValue::array({JsonValue{{"delay", 3}, {"json", answer("late")["json"]}}}));
  AgentConfig config;
  config.timeout_secs = 1;
  auto agent = make_agent(config);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Session error: ReAct run error: Engine timeout: LLM prediction timed out");
}

// One row of the table: where the hook is registered, what it decides or whether it throws, and
// the error text expected after the common prefix.
struct HookCase {
  const char* name;
  react::HookEvent event;
  react::HookDecision decision;
  bool throws;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HookCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class RunHooks : public AgentRun, public ::testing::WithParamInterface<HookCase> {};

TEST_P(RunHooks, StopTheRunAtTheirPoint) {
  const auto& c = GetParam();
  // The second entry would let the run succeed if the hook did not stop it, and ASSERT_FALSE would
  // then fail, rather than the test passing because the script had run out.
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "echo", "{}")}, "tool_calls"), answer("ok")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  auto hook = std::make_shared<FixedHook>(c.decision, c.throws);
  agent->hooks->register_hook(c.event, hook);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), std::string("Session error: ReAct run error: ") + c.error);
  EXPECT_EQ(hook->calls, 1);
}

// An abort gives a text made from the event's name, an error decision gives its own text, and an
// exception is turned into an abort. The throwing row decides to proceed, so nothing but the
// exception can stop its run. The names become part of the test names and must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RunHooks,
    ::testing::Values(
        HookCase{"BeforeLlmAbort", react::HookEvent::BeforeLlmCall, react::HookDecision::abort(), false,
                 "Hook abort: before_llm_call aborted"},
        HookCase{"BeforeToolError", react::HookEvent::BeforeToolCall, react::HookDecision::error("no tools"), false,
                 "Hook abort: no tools"},
        HookCase{"AfterToolAbort", react::HookEvent::AfterToolCall, react::HookDecision::abort(), false,
                 "Hook abort: after_tool_call aborted"},
        HookCase{"BeforeToolThrows", react::HookEvent::BeforeToolCall, react::HookDecision::proceed(), true,
                 "Hook abort: hook panicked while handling event 'before_tool_call'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller receives a success with a fixed text, but the metrics still count a failed run:
// failed_runs is 1, total_runs stays 0, and the completion hook is not called.
TEST_F(AgentRun, OnErrorAbortTurnsAFailureIntoTheFixedAnswer) {
  server_->script(JsonValue::array({failure(401, "bad key")}));
  auto agent = make_agent();
  auto on_error = std::make_shared<FixedHook>(react::HookDecision::abort());
  auto on_complete = std::make_shared<FixedHook>(react::HookDecision::proceed());
  agent->hooks->register_hook(react::HookEvent::OnError, on_error);
  agent->hooks->register_hook(react::HookEvent::OnComplete, on_complete);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "LLM call aborted by hook");
  // The hook is given the inner error, without the "Session error: ReAct run error:" prefix that a
  // caller of run() would see.
  EXPECT_EQ(on_error->last_data.at("error"), "LLM error: HTTP error: HTTP 401 Unauthorized: bad key");
  EXPECT_EQ(on_complete->calls, 0);
  EXPECT_EQ(agent->metrics->values().failed_runs, 1u);
  EXPECT_EQ(agent->metrics->values().total_runs, 0u);
}

TEST_F(AgentRun, CompleteAndMessageHooksFireFromTheLoopAndTheRun) {
  server_->script(JsonValue::array({answer("Final Answer: yes")}));
  auto agent = make_agent();
  auto on_complete = std::make_shared<FixedHook>(react::HookDecision::abort());  // an Abort here stops nothing
  auto on_message = std::make_shared<FixedHook>(react::HookDecision::proceed());
  agent->hooks->register_hook(react::HookEvent::OnComplete, on_complete);
  agent->hooks->register_hook(react::HookEvent::OnMessage, on_message);
  auto after_llm = std::make_shared<FixedHook>(react::HookDecision::abort());  // not looked at either
  agent->hooks->register_hook(react::HookEvent::AfterLlmCall, after_llm);
  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "yes");
  EXPECT_EQ(after_llm->last_data.at("response_type"), "react");
  // The loop and the run around it each fire the event, so one run gives two calls; the message
  // hook below is also called twice. Total tokens are "0" because the scripted answer reports no
  // usage.
  EXPECT_EQ(on_complete->calls, 2);
  EXPECT_EQ(on_complete->last_data.at("total_tokens"), "0");
  EXPECT_EQ(on_message->calls, 2);
}

// A plugin that applies given changes, or declines.
class EditingPlugin final : public react::Plugin {
 public:
  // Each of the four functions hands its value on unchanged unless a test replaces it, so a test
  // sets just the stages it needs. An empty optional means that the plugin declines.
  std::function<std::optional<react::PluginLlmRequest>(react::PluginLlmRequest)> request = [](auto v) { return v; };
  std::function<std::optional<llm::ChatCompletionResponse>(llm::ChatCompletionResponse)> response = [](auto v) {
    return v;
  };
  std::function<std::optional<react::PluginToolCall>(react::PluginToolCall)> tool_call = [](auto v) { return v; };
  std::function<std::optional<react::PluginToolResult>(react::PluginToolResult)> tool_result = [](auto v) {
    return v;
  };
  std::atomic<int> tool_calls_seen{0};

  std::string name() const override { return "editing"; }
  asio::awaitable<std::optional<react::PluginLlmRequest>> on_llm_request(react::PluginLlmRequest v) override {
    co_return request(std::move(v));
  }
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(llm::ChatCompletionResponse v) override {
    co_return response(std::move(v));
  }
  asio::awaitable<std::optional<react::PluginToolCall>> on_tool_call(react::PluginToolCall v) override {
    // Counted before the function is asked, so a call that this plugin then declines is counted
    // too. A count of 0 therefore proves that the chain did not get this far.
    ++tool_calls_seen;
    co_return tool_call(std::move(v));
  }
  asio::awaitable<std::optional<react::PluginToolResult>> on_tool_result(react::PluginToolResult v) override {
    co_return tool_result(std::move(v));
  }
};

TEST_F(AgentRun, PluginsChangeRequestsResponsesCallsAndResults) {
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "echo", R"({"text":"model"})")}, "tool_calls"),
                                    answer("raw answer")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  auto first = std::make_shared<EditingPlugin>();
  first->request = [](react::PluginLlmRequest v) {
    v.temperature = 0.25F;
    return std::optional(v);
  };
  // New arguments take effect, but a new name does not: echo still runs, and the conversation
  // still names it.
  first->tool_call = [](react::PluginToolCall v) {
    v.args = JsonValue{{"text", "plugin"}};
    v.name = "ignored";
    return std::optional(v);
  };
  first->tool_result = [](react::PluginToolResult v) {
    v.result.edit()["seen"] = true;
    return std::optional(v);
  };
  first->response = [](llm::ChatCompletionResponse v) {
    // The first response has null content and carries the tool call, so it passes unchanged; just
    // the final answer is replaced. Without the check, the message with the tool call would be
    // given a text as well.
    if (v.choices[0].message.content) v.choices[0].message.content = "edited answer";
    return std::optional(v);
  };
  agent->plugins.register_plugin(first);

  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "edited answer");
  EXPECT_FLOAT_EQ(request_body(0)["temperature"].get<float>(), 0.25F);
  auto second = request_body(1);
  const auto& messages = second["messages"];
  // Shows both changes in one text: "plugin" replaced the model's argument before the tool ran,
  // and "seen" was added to the result afterwards. The last message is the tool's result, and the
  // one before it is the call.
  EXPECT_EQ(messages[messages.size() - 1]["content"], R"({"echoed":{"text":"plugin"},"seen":true})");
  EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"]["name"], "echo");
}

TEST_F(AgentRun, ADecliningPluginEndsTheChainAndDropsEarlierChanges) {
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "echo", "{}")}, "tool_calls"), answer("ok")}));
  auto agent = make_agent();
  ASSERT_TRUE(register_tool(*agent, echo_tool()));
  auto changer = std::make_shared<EditingPlugin>();
  changer->request = [](react::PluginLlmRequest v) {
    v.model = "other-model";
    return std::optional(v);
  };
  changer->tool_result = [](react::PluginToolResult v) {
    // Turns the tool's result into a failure that has neither a value nor a text, so the model is
    // given the general words "Plugin error".
    return std::optional(react::PluginToolResult{false, JsonValue(), std::nullopt, {}});
  };
  auto decliner = std::make_shared<EditingPlugin>();
  // Declining throws away what the plugins before it did as well: the request goes out with
  // "test-model", not with the "other-model" set by the first plugin.
  decliner->request = [](react::PluginLlmRequest) { return std::optional<react::PluginLlmRequest>(); };
  decliner->tool_call = [](react::PluginToolCall) { return std::optional<react::PluginToolCall>(); };
  auto third = std::make_shared<EditingPlugin>();
  // Plugins are asked in the order of registration, so the one that declines must stand between
  // the other two for both checks to mean something.
  agent->plugins.register_plugin(changer);
  agent->plugins.register_plugin(decliner);
  agent->plugins.register_plugin(third);

  auto result = run_awaitable(agent->run("task"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(request_body(0)["model"], "test-model");
  EXPECT_EQ(third->tool_calls_seen, 0);
  // The failure the result plugin reported reaches the model as an error.
  auto body = request_body(1);
  const auto& messages = body["messages"];
  EXPECT_EQ(messages[messages.size() - 1]["content"], "Error: Tool error: Plugin error");
}

TEST_F(AgentRun, LoadSkillResultsAreCachedForLaterCalls) {
  server_->script(JsonValue::array({answer(nullptr, {call("c1", "load_skill", R"({"name":"math"})")}, "tool_calls"),
                                    answer(nullptr, {call("c2", "load_skill", R"({"name":"math"})")}, "tool_calls"),
                                    answer("sum is 4")}));
  auto agent = make_agent();
  agent->skills.push_back(llm::Skill{"math", "Arithmetic", "/skills/math/SKILL.md", llm::SkillCategory::Analysis,
                                     "Add the numbers."});
  auto before = std::make_shared<FixedHook>(react::HookDecision::proceed());
  agent->hooks->register_hook(react::HookEvent::BeforeToolCall, before);

  auto result = run_awaitable(agent->run("2+2?"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(before->calls, 1);  // the second call took the cached shortcut
  auto body = request_body(2);
  const auto& messages = body["messages"];
  // The third request ends with the first call's result, the second call and the second call's
  // result, so the first result is third from the end.
  EXPECT_EQ(parse_json(messages[messages.size() - 3]["content"].get<std::string>()).value()["instructions"],
            "Add the numbers.");
  EXPECT_EQ(messages[messages.size() - 1]["content"],
            "Skill 'math' is already loaded. DO NOT call load_skill again. Use the skill instructions below to "
            "answer the user's question directly.\n\nAdd the numbers.");
  // The cached reply is neither a tool call for the hooks nor one for the metrics: the model asked
  // twice, and both counts are 1.
  EXPECT_EQ(agent->metrics->values().total_tool_calls, 1u);
}

TEST_F(AgentRun, LoadedSkillsExpireFromTheKeptEngineAfterFiveMinutes) {
  const auto load = [](const char* id) {
    return answer(nullptr, {call(id, "load_skill", R"({"name":"math"})")}, "tool_calls");
  };
  server_->script(JsonValue::array({load("c1"), answer("one"), load("c2"), answer("two"), load("c3"), answer("three")}));
  auto agent = make_agent();
  agent->skills.push_back(llm::Skill{"math", "Arithmetic", "/skills/math/SKILL.md", llm::SkillCategory::Analysis,
                                     "Add the numbers."});
  auto before = std::make_shared<FixedHook>(react::HookDecision::proceed());
  agent->hooks->register_hook(react::HookEvent::BeforeToolCall, before);
  // Each run makes two requests, so the three runs use indexes 0 and 1, 2 and 3, 4 and 5. The
  // tool's result is the last message of the odd ones. The text is returned as a copy because body
  // ends with the lambda.
  const auto last_tool_result = [&](std::size_t request) {
    const JsonValue body = request_body(request);
    const JsonValue& messages = body["messages"];
    return messages[messages.size() - 1]["content"].get<std::string>();
  };

  // The first run loads the skill; the engine it built stays in the agent's slot with its cache.
  ASSERT_TRUE(run_awaitable(agent->run("first")));
  EXPECT_EQ(before->calls, 1);
  EXPECT_EQ(parse_json(last_tool_result(1)).value()["instructions"], "Add the numbers.");

  // Just under five minutes later the cached instructions answer without running the tool.
  clock_->advance(299s);
  ASSERT_TRUE(run_awaitable(agent->run("second")));
  EXPECT_EQ(before->calls, 1);
  EXPECT_TRUE(last_tool_result(3).starts_with("Skill 'math' is already loaded.")) << last_tool_result(3);

  // At five minutes the entry has expired and the tool runs again.
  clock_->advance(1s);
  ASSERT_TRUE(run_awaitable(agent->run("third")));
  EXPECT_EQ(before->calls, 2);
  EXPECT_EQ(parse_json(last_tool_result(5)).value()["instructions"], "Add the numbers.");
}

TEST_F(AgentRun, PerCallCopiesNeverWriteBack) {
  server_->script(JsonValue::array({answer("copy answer"), answer("second")}));
  auto agent = make_agent();
  {
    // The lock and the context belong to this block, so the lock is released before the agent is
    // copied and before it is taken again below.
    auto [lock, context] = agent->lock_context();
    context.add_message(llm::UserMessage{"earlier"});
  }
  auto copy = fork_agent(*agent);
  auto result = run_awaitable(copy->run("task"));
  ASSERT_TRUE(result);
  {
    auto [lock, context] = agent->lock_context();
    // The origin still holds just "earlier": neither the task, the answer nor the system prompt of
    // the copy's run has been added to it.
    ASSERT_EQ(context.messages.size(), 1u);
  }
  // The metrics are the exception: they are shared, so the copy's run shows up in the origin. The
  // engine is not shared and stays in the copy's slot.
  EXPECT_EQ(agent->metrics->values().total_runs, 1u);
  EXPECT_EQ(agent->engine_slot, nullptr);
  ASSERT_NE(copy->engine_slot, nullptr);

  // The copy's second run reuses its engine and offers load_skill once.
  auto again = run_awaitable(copy->run("again"));
  ASSERT_TRUE(again);
  // If reusing the engine registered load_skill anew, there would be two tools here.
  EXPECT_EQ(request_body(1)["tools"].size(), 1u);
  auto [lock, context] = copy->lock_context();
  // The system prompt was put in front of the earlier message and was not added again by the
  // second run: 1 + 1 + 2 + 2 = 6.
  EXPECT_EQ(context.messages.size(), 6u);  // system, earlier, task, answer, task, answer
}

}  // namespace
}  // namespace tryx::agent
