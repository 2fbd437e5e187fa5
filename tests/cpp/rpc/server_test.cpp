// The callable server and its clients on a real bus session against the scripted chat server: tool calls
// guarded by hooks, plugins, the system-tool allow-list and exact names, requests that cannot be read, the in-flight
// limit and a full request channel, streamed runs, and time-outs and cut-off streams as the client sees them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "bus/query.hpp"
#include "bus/text_payload.hpp"
#include "llm/chat_server.hpp"
#include "react/shell_tool.hpp"
#include "react/test_support.hpp"
#include "rpc/remote_tool.hpp"
#include "rpc/server.hpp"
#include "rpc/transport.hpp"
#include "zenoh/fifo.hpp"
#include "zenoh/zenoh_test_util.hpp"

namespace tryx::rpc {
namespace {

using namespace std::chrono_literals;
using llm::testing::ChatServerTest;
using tryx::testing::run_awaitable;

// Makes one step of the chat server's script: the whole completion goes under "json". The extra
// pair of braces after choices makes it an array holding one object. Tests that need a delay take
// the "json" part out and put it in a step of their own.
JsonValue answer(const std::string& content) {
  return JsonValue{{"json",
                    {{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"created", 1700000000},
                     {"model", "test-model"},
                     {"choices",
                      {{{"index", 0},
                        {"message", {{"role", "assistant"}, {"content", content}}},
                        {"finish_reason", "stop"}}}}}}};
}

// Makes a script step for a streamed completion, under "sse": one chunk for each piece, with a
// null finish_reason, then a closing chunk with an empty delta and the reason "stop". The pieces a
// and b therefore give three events.
JsonValue streamed(const std::vector<std::string>& pieces) {
  JsonValue events = JsonValue::array();
  for (const auto& piece : pieces) {
    events.push_back({{"id", "c"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "m"},
                      {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}});
  }
  events.push_back({{"id", "c"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1},
                    {"model", "m"},
                    {"choices", {{{"index", 0}, {"delta", JsonValue::object()}, {"finish_reason", "stop"}}}}});
  return JsonValue{{"sse", events}};
}

// Gives the same decision at every call and keeps the data of the latest one, so a test can check
// both what the decision caused and what the hook was shown.
class FixedHook final : public react::Hook {
 public:
  explicit FixedHook(react::HookDecision decision) : decision_(std::move(decision)) {}
  asio::awaitable<react::HookDecision> call(react::HookEvent, const react::HookContext& context) override {
    // Copied, because the context is only a reference into the run, while the test reads the data
    // after the run has replied.
    seen = context.data;
    co_return decision_;
  }
  std::unordered_map<std::string, std::string> seen;

 private:
  react::HookDecision decision_;
};

// Doubles the "n" argument of every tool call and tags every result.
class RewritingPlugin final : public react::Plugin {
 public:
  std::string name() const override { return "rewriter"; }
  asio::awaitable<std::optional<react::PluginLlmRequest>> on_llm_request(react::PluginLlmRequest r) override {
    co_return r;
  }
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(llm::ChatCompletionResponse r) override {
    co_return r;
  }
  asio::awaitable<std::optional<react::PluginToolCall>> on_tool_call(react::PluginToolCall call) override {
    // A call without n counts as 0, so it leaves here with n set to 0. The arguments are read
    // through value() and changed through edit().
    const int n = call.args.value().value("n", 0);
    call.args.edit()["n"] = n * 2;
    co_return call;
  }
  asio::awaitable<std::optional<react::PluginToolResult>> on_tool_result(react::PluginToolResult result) override {
    result.result = JsonValue{{"tagged", result.result.value()}};
    co_return result;
  }
};

// A synchronous tool that returns its arguments under "echoed", so the result shows exactly what
// reached the tool after hooks and plugins.
std::shared_ptr<react::FunctionTool> echo_tool() {
  return std::make_shared<react::FunctionTool>(
      "echo", "Echo the arguments", "general", JsonValue{{"type", "object"}},
      [](const JsonValue& args) -> react::ToolResult { return JsonValue{{"echoed", args}}; }, false);
}

// An asynchronous tool (as the Python tools are) that answers its own name and counts its calls.
class CountingTool final : public react::AsyncTool {
 public:
  explicit CountingTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "Counts its calls"; }
  asio::awaitable<react::ToolResult> execute(const JsonValue&) const override {
    ++calls;
    co_return JsonValue(name_);
  }
  // Mutable because execute is const, and atomic because the tool may run on a worker thread while
  // the test thread reads the count.
  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
};

// Server and clients share one session, so a request crosses the real bus layer without a second
// process. The agent's model calls go to the scripted chat server of the base fixture.
class RpcServer : public ChatServerTest {
 protected:
  RpcServer() : session_(zenoh::testing::open_session(zenoh::testing::config_text("peer", "", ""))) {}

  // Every agent has one ordinary tool, echo, and one system tool, bash, which a server withholds
  // unless told otherwise. The checks are EXPECT because the ASSERT macros return void and cannot
  // be used in a function that returns a value.
  std::shared_ptr<agent::Agent> make_agent() {
    agent::AgentConfig config;
    config.base_url = server_->base_url();
    config.model = "test-model";
    config.api_key = "test-key";
    auto agent = agent::Agent::create(std::move(config));
    EXPECT_TRUE(agent::register_tool(*agent, echo_tool()));
    EXPECT_TRUE(agent::register_tool(*agent, std::make_shared<react::ShellTool>("bash", std::nullopt)));
    return agent;
  }

  // Returns null after recording the failure when the server does not start. The caller must keep
  // the result in scope for as long as it sends requests.
  std::unique_ptr<AgentServer> serve(std::shared_ptr<agent::Agent> agent, ServerOptions options = {}) {
    auto started = AgentServer::start(endpoint_, session_, std::move(agent), std::move(options));
    EXPECT_TRUE(started) << started.error().display();
    return started ? std::move(started).value() : nullptr;
  }

  AgentRpcClient client(std::chrono::milliseconds timeout = 60s) const {
    return AgentRpcClient(endpoint_, session_, timeout);
  }

  // The result's value.
  Result<JsonValue, react::ToolError> call(const AgentRpcRequest& request,
                                           std::chrono::milliseconds timeout = 60s) const {
    // Runs the call to its end on the calling thread and keeps only the parsed value. Tests that
    // care how a number was written need json_text() from the client itself.
    auto called = run_awaitable(client(timeout).call(request));
    if (!called) return fail(std::move(called).error());
    return std::move(called).value().value();
  }

  // The replies of one streamed request, as response texts (an error item as "error: <text>").
  std::vector<std::string> stream(const AgentRpcRequest& request) const {
    auto replies = client().transport()->call_stream(write_request(request));
    EXPECT_TRUE(replies);
    std::vector<std::string> texts;
    // The coroutine captures nothing and takes the stream and the list as reference parameters.
    // Both outlive it, because run_awaitable returns only once it has finished.
    auto collect = [](ReplyStream& stream, std::vector<std::string>& into) -> asio::awaitable<void> {
      while (auto item = co_await stream.next()) into.push_back(*item ? item->value() : "error: " + item->error().text());
    };
    run_awaitable(collect(**replies, texts));
    return texts;
  }

  // Polls every 20 ms for up to 30 seconds. FAIL returns only from this helper, so the calling
  // test is marked as failed but carries on.
  void wait_for_llm_requests(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (server_->requests().size() >= count) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the chat server never saw " << count << " requests";
  }

  zenoh::Session session_;
  // The process id and the test's name keep test programs running side by side, and the tests
  // within one, from answering each other's queries. The name is available here because the
  // fixture is built while its test is already the current one.
  std::string endpoint_ = "tryx/test/rpc/" + std::to_string(::getpid()) + "/" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

AgentRpcRequest tool_call(std::string name, JsonValue args) {
  return {std::string(kToolCall), std::nullopt, std::move(name), std::move(args)};
}

// The first part runs one call for each hook decision; the second runs a call through a plugin.
// Both check that a tool called over the bus meets the same guards as one called by the model.
TEST_F(RpcServer, ToolCallRunsThroughTheHooksAndPluginsOfARun) {
  struct Case {
    react::HookEvent event;
    react::HookDecision decision;
    const char* expected;  // the failure, or nullptr for success
  };
  const Case cases[] = {
      {react::HookEvent::BeforeToolCall, react::HookDecision::abort(), "Hook abort: before_tool_call aborted"},
      {react::HookEvent::BeforeToolCall, react::HookDecision::error("not over the bus"), "Hook abort: not over the bus"},
      {react::HookEvent::AfterToolCall, react::HookDecision::abort(), "Hook abort: after_tool_call aborted"},
      {react::HookEvent::BeforeToolCall, react::HookDecision::proceed(), nullptr},
  };
  // Each round has its own agent and server, and the server is destroyed at the end of the round,
  // which leaves the endpoint to the next one.
  for (const Case& c : cases) {
    auto agent = make_agent();
    auto hook = std::make_shared<FixedHook>(c.decision);
    // Registered before the agent is forked, so the served copy has the hook too. The test keeps a
    // shared pointer to the same hook object and can read what it saw.
    agent->hooks->register_hook(c.event, hook);
    auto server = serve(agent::fork_agent(*agent));
    auto result = call(tool_call("echo", {{"n", 1}}));
    if (c.expected != nullptr) {
      ASSERT_FALSE(result);
      // A plain abort is reported with the event's name, as in "before_tool_call aborted", while
      // an error decision brings its own text. After the tool has run, an abort still replaces its
      // result by a failure.
      EXPECT_EQ(result.error().text(), c.expected);
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, (JsonValue{{"echoed", {{"n", 1}}}}));
    }
    // The data depends on the moment: arguments before the call, the result after it. This is
    // checked for aborted calls as well, since the hook has run in those too.
    const char* detail = c.event == react::HookEvent::BeforeToolCall ? "tool_args" : "tool_result";
    EXPECT_EQ(hook->seen["tool_name"], "echo");
    EXPECT_FALSE(hook->seen[detail].empty());
  }

  auto agent = make_agent();
  agent->plugins.register_plugin(std::make_shared<RewritingPlugin>());
  auto server = serve(agent::fork_agent(*agent));
  auto result = call(tool_call("echo", {{"n", 21}}));
  ASSERT_TRUE(result) << result.error().display();
  // Traced through: the plugin doubles 21 to 42 before the tool runs, echo wraps the arguments it
  // got under "echoed", and the plugin then wraps that result under "tagged".
  EXPECT_EQ(*result, (JsonValue{{"tagged", {{"echoed", {{"n", 42}}}}}}));
}

// Sorted, so that the comparison does not depend on the order in which the server lists its tools.
// A failed listing gives no names and so fails the comparison.
std::vector<std::string> listed_names(const Result<JsonValue, react::ToolError>& listed) {
  std::vector<std::string> names;
  if (listed) {
    for (const auto& tool : (*listed)["tools"]) names.push_back(tool["name"].get<std::string>());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RpcServer, SystemToolsAreServedOnlyWhenTheAllowListNamesThem) {
  auto agent = make_agent();
  const AgentRpcRequest list{std::string(kToolList), std::nullopt, std::nullopt, std::nullopt};
  {
    // The inner block destroys this server before the next one starts on the same endpoint.
    auto server = serve(agent::fork_agent(*agent));
    EXPECT_EQ(listed_names(call(list)), (std::vector<std::string>{"echo"}));
    auto refused = call(tool_call("bash", {{"command", "printf ran"}}));
    ASSERT_FALSE(refused);
    // A withheld tool is refused in the same words as one that does not exist, and the refusal
    // does not end the server: the next call still works.
    EXPECT_EQ(refused.error().text(), "Tool not found: bash");
    EXPECT_TRUE(call(tool_call("echo", JsonValue::object())));
  }
  ServerOptions allowed;
  allowed.allowed_system_tools = {"bash"};
  // The second server is forked from the same agent, so bash can be served here only if the first
  // one left that agent's registry as it was.
  auto server = serve(agent::fork_agent(*agent), allowed);
  EXPECT_EQ(listed_names(call(list)), (std::vector<std::string>{"bash", "echo"}));
  auto ran = call(tool_call("bash", {{"command", "printf ran"}}));
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ((*ran)["stdout"], "ran");
  // Serving withholds tools from the served copy only.
  EXPECT_TRUE(agent->tool_registry->sync_tools().contains("bash"));
}

TEST_F(RpcServer, ToolCallRunsOnlyTheToolOfExactlyTheNameGiven) {
  auto agent = make_agent();
  // Kept as shared pointers so that the counts can be read after the calls. Both names are chosen
  // to end like a requested one: add ends in d, and ns/echo ends in echo.
  auto add = std::make_shared<CountingTool>("add");
  auto namespaced_echo = std::make_shared<CountingTool>("ns/echo");
  ASSERT_TRUE(agent::register_async_tool(*agent, add));
  ASSERT_TRUE(agent::register_async_tool(*agent, namespaced_echo));
  auto server = serve(agent::fork_agent(*agent));

  struct Case {
    std::optional<std::string> name;
    // The failure texts in the table are made std::string explicitly, because a bare literal
    // converts to either alternative and would be ambiguous.
    std::variant<JsonValue, std::string> expected;  // the result, or the failure text
  };
  const Case cases[] = {
      {std::nullopt, std::string("Tool not found: ")},
      {"", std::string("Tool not found: ")},
      {"d", std::string("Tool not found: d")},  // only the end of "add"
      {"echo", JsonValue{{"echoed", JsonValue::object()}}},  // the synchronous "echo", not "ns/echo"
      {"add", JsonValue("add")},
  };
  for (const Case& c : cases) {
    auto result = call({std::string(kToolCall), std::nullopt, c.name, JsonValue::object()});
    if (const auto* failure = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result) << c.name.value_or("(none)");
      EXPECT_EQ(result.error().text(), *failure);
    } else {
      ASSERT_TRUE(result) << c.name.value_or("(none)") << ": " << result.error().display();
      EXPECT_EQ(*result, std::get<JsonValue>(c.expected));
    }
  }
  // Only the request for exactly "add" may have run the tool. A second call would mean that "d"
  // had matched the end of its name.
  EXPECT_EQ(add->calls.load(), 1);
  EXPECT_EQ(namespaced_echo->calls.load(), 0);
}

TEST_F(RpcServer, EveryQueryIsAnsweredEvenWhenItCannotBeRead) {
  auto server = serve(make_agent());
  const AgentRpcClient rpc = client();
  // The transport sends text as it is given, so a request can be malformed here, which the
  // client's own call, taking a record, does not allow.
  const RpcTransport& transport = *rpc.transport();

  auto malformed = run_awaitable(transport.call("{\"method\": "));
  // The query itself succeeds: a request that cannot be parsed is answered with an ordinary
  // response whose ok is false, not with an error reply of the bus.
  ASSERT_TRUE(malformed) << malformed.error().display();
  auto response = read_response(*malformed);
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->ok);
  EXPECT_EQ(response->error->rfind("invalid request JSON: ", 0), 0u) << *response->error;
  EXPECT_NE(response->error->find(" at line 1 column "), std::string::npos) << *response->error;

  // This request is well formed but names an unknown method, so the refusal comes from choosing
  // the method, not from reading the JSON.
  EXPECT_EQ(call({"LLM/RUN", std::nullopt, std::nullopt, std::nullopt}).error().text(), "unsupported method");

  // Without a payload, or with one that is no TextPayload, the reason comes back as an error reply.
  auto bare = session_.get(endpoint_);
  ASSERT_TRUE(bare);
  auto reply = bare->recv_for(30s);
  ASSERT_TRUE(reply.has_item());
  EXPECT_FALSE(reply.item->ok);
  EXPECT_EQ(zenoh::testing::text_of(reply.item->payload), "No payload in query");

  zenoh::GetOptions raw;
  const std::string plain = "plain text, no trailer";
  raw.payload = zenoh::bytes_of(plain);
  auto undecodable = session_.get(endpoint_, raw);
  ASSERT_TRUE(undecodable);
  reply = undecodable->recv_for(30s);
  ASSERT_TRUE(reply.has_item());
  EXPECT_FALSE(reply.item->ok);
  EXPECT_EQ(zenoh::testing::text_of(reply.item->payload).rfind("Serialization error: ", 0), 0u);
}

TEST_F(RpcServer, RequestsOverTheLimitAreRefusedAtOnce) {
  // The model's answer is held back for 1.5 seconds, so the first run keeps the single place while
  // the second request arrives.
  server_->script(JsonValue::array({JsonValue{{"delay", 1.5}, {"json", answer("slow")["json"]}}}));
  ServerOptions options;
  options.max_in_flight = 1;
  auto server = serve(make_agent(), options);

  // Filled by the thread and read only after the join, so it needs no lock.
  std::optional<Result<JsonValue, react::ToolError>> slow;
  std::thread first([&] { slow.emplace(call({std::string(kLlmRun), "slow task", std::nullopt, std::nullopt})); });
  // Once the chat server has seen the request, the run is known to hold the place. Without this
  // wait the echo call could arrive first and be accepted.
  wait_for_llm_requests(1);
  auto refused = call(tool_call("echo", JsonValue::object()));
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  first.join();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "server busy: 1 requests already in flight");
  ASSERT_TRUE(*slow) << slow->error().display();
  EXPECT_EQ(**slow, (JsonValue{{"text", "slow"}}));
  // The place is given back once the request's task has ended, which may be just after its reply arrived.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       server->in_flight() != 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->in_flight(), 0u);
  // The same call that was refused must succeed now, which shows that the place was really given
  // back.
  EXPECT_TRUE(call(tool_call("echo", JsonValue::object())));
}

TEST_F(RpcServer, RequestsFindingTheQueueFullAreTurnedAwayAtOnce) {
  auto agent = make_agent();
  // Every worker of the runtime held (whatever their number) before the server starts: its serving task, queued
  // behind them, takes no request, so the requests wait in its channel until it is full.
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  // Each blocker holds one worker, so posting as many as there can be workers holds them all. Each
  // handler has its own copy of the shared future, and all wait for the same promise.
  for (std::size_t i = 0; i < max_worker_threads; ++i) asio::post(shared_runtime().workers(), [released] { released.wait(); });
  auto server = serve(std::move(agent));

  struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::size_t, std::string> texts;  // by request: the error text, or "answered"
  };
  // Shared with every callback, because some may still run after a failed assertion has already
  // left the test.
  auto told = std::make_shared<Told>();
  constexpr std::size_t kBeyond = 8;
  // The time-out is twice the first 60-second wait below, so requests held in the channel do not
  // end by themselves while the test waits for the refusals.
  const AgentRpcClient rpc = client(120s);
  // Sends eight more than the channel holds. With room for 256, requests 0 to 255 wait and 256 to
  // 263 are turned away.
  for (std::size_t i = 0; i < zenoh::kFifoCapacity + kBeyond; ++i) {
    rpc.start_call({std::string(kToolList), std::nullopt, std::nullopt, std::nullopt},
                   [told, i](Result<WrittenJson, react::ToolError> outcome) {
                     std::lock_guard lock(told->mutex);
                     told->texts.emplace(i, outcome ? "answered" : outcome.error().text());
                     told->changed.notify_all();
                   });
  }
  // Waits until that many different requests have reported, for at most 60 seconds. The condition
  // is checked under the lock, so reports that came before the wait count as well.
  auto heard_from = [&](std::size_t count) {
    std::unique_lock lock(told->mutex);
    return told->changed.wait_for(lock, 60s, [&] { return told->texts.size() >= count; });
  };
  // The requests beyond the channel's room hear why while the workers are still held.
  const bool turned_away = heard_from(kBeyond);
  // Done before the assertion, so that a failure does not leave the test, and destroy the server,
  // while the workers are still held.
  let_go.set_value();
  ASSERT_TRUE(turned_away) << "the requests beyond the full channel got no answer";
  ASSERT_TRUE(heard_from(zenoh::kFifoCapacity + kBeyond));
  std::lock_guard lock(told->mutex);
  for (const auto& [i, text] : told->texts) {
    // The request's number alone decides the expected text: requests take their places in the
    // order sent, and those that had one are answered normally once the workers are free.
    EXPECT_EQ(text, i < zenoh::kFifoCapacity ? "answered" : "server busy: 256 requests are waiting") << "request " << i;
  }
}

TEST_F(RpcServer, StreamedRunRepliesPiecesThenDone) {
  server_->script(JsonValue::array({streamed({"a", "b"})}));
  auto server = serve(make_agent());
  // Each piece is a full response record of its own, and the final event repeats the whole text:
  // a, b, then ab. The order of the replies is part of the check.
  EXPECT_EQ(stream({std::string(kStreamRun), "go", std::nullopt, std::nullopt}),
            (std::vector<std::string>{R"({"ok":true,"result":{"event":{"text":"a","type":"text"}},"error":null})",
                                      R"({"ok":true,"result":{"event":{"text":"b","type":"text"}},"error":null})",
                                      R"({"ok":true,"result":{"event":{"text":"ab","type":"done"}},"error":null})"}));

  // The remote tool folds the same replies into one result.
  server_->script(JsonValue::array({streamed({"x", "y", "z"})}));
  RemoteAgentTool tool("helper", client());
  // The text events become the chunks and the final event gives the text, so the caller gets one
  // value for the whole stream.
  auto folded = tool.execute({{"method", "stream/run"}, {"task", "go"}});
  ASSERT_TRUE(folded) << folded.error().display();
  EXPECT_EQ(folded->value(), (JsonValue{{"chunks", {"x", "y", "z"}}, {"text", "xyz"}}));
}

TEST_F(RpcServer, QueryEndingAtItsTimeOutSaysSo) {
  server_->script(JsonValue::array({JsonValue{{"delay", 3}, {"json", answer("late")["json"]}}}), true);
  auto server = serve(make_agent());
  // The model answers only after 3 seconds, ten times the client's 300 ms, so the time-out ends
  // the query well before a reply can come.
  auto late = call({std::string(kLlmRun), "t", std::nullopt, std::nullopt}, 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "Tool execution failed: Query error: Timeout");

  auto replies = AgentRpcClient(endpoint_, session_, 300ms)
                     .transport()
                     ->call_stream(write_request({std::string(kStreamRun), "t", std::nullopt, std::nullopt}));
  // Opening the stream succeeds even though the run will be too slow; the time-out arrives later,
  // as an item of the stream.
  ASSERT_TRUE(replies);
  auto first = run_awaitable((*replies)->next());
  // Two layers are checked: there is an item, so the stream did not simply end, and that item is a
  // failure. A reader that looked only for the end of the stream would miss the reason.
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().text(), "Query error: Timeout");
  // Both runs go on at the server; they have taken their replies before the next test scripts the server.
  wait_for_llm_requests(2);
}

TEST_F(RpcServer, ManyCallsCutByTheirTimeOutAtOnceEachSayWhy) {
  // A replier that takes no query: every call ends at its time-out, whichever of the layer's timers for the query
  // (the querying session's, or the routing's) fires first. Agent RPC says "Timeout"; a bus call, that nothing
  // answered.
  auto silent = session_.declare_queryable(endpoint_);
  ASSERT_TRUE(silent);
  constexpr int kCallers = 19;
  // Sized before any call starts and never resized, so the references held by the callbacks stay
  // valid. Each promise is set once, by its own caller.
  std::vector<std::promise<std::string>> told(kCallers);
  std::vector<std::thread> awaited;
  for (int i = 0; i < kCallers; ++i) {
    auto tell = [&told, i](std::string text) { told[i].set_value(std::move(text)); };
    // Spreads the callers over three ways of calling: 7 bus calls, 6 started RPC calls and 6
    // awaited ones, all on the same endpoint and with the same time-out.
    switch (i % 3) {
      case 0:
        bus::start_query_call(session_, endpoint_, "x", 300ms, [tell](Result<std::string, bus::BusError> outcome) {
          tell(outcome ? "answered" : outcome.error().display());
        });
        break;
      case 1:
        client(300ms).start_call({std::string(kLlmRun), "t", std::nullopt, std::nullopt},
                                 [tell](Result<WrittenJson, react::ToolError> outcome) {
                                   tell(outcome ? "answered" : outcome.error().text());
                                 });
        break;
      default:
        // This way of calling blocks until the outcome is known, so each needs a thread of its own
        // to run at the same time as the others.
        awaited.emplace_back([this, tell] {
          auto outcome = call({std::string(kLlmRun), "t", std::nullopt, std::nullopt}, 300ms);
          tell(outcome ? "answered" : outcome.error().text());
        });
    }
  }
  for (auto& thread : awaited) thread.join();
  for (int i = 0; i < kCallers; ++i) {
    // Waits for that caller's outcome, so the test cannot return while a callback still refers to
    // the promises.
    EXPECT_EQ(told[i].get_future().get(),
              i % 3 == 0 ? "Query error: " + std::string(bus::kNoRepliesMessage) : "Query error: Timeout")
        << "caller " << i;
  }
}

TEST_F(RpcServer, StreamCutOffBeforeItsFinalEventIsAnError) {
  // A peer that answers one piece and then ends the query, as a served process that went away would.
  auto queryable = session_.declare_queryable(endpoint_);
  ASSERT_TRUE(queryable);
  std::thread peer([&] {
    // Takes two queries, one for each spelling of the method tried below. Each query is released
    // at the end of its round, which ends it after a single piece.
    for (int i = 0; i < 2; ++i) {
      auto query = queryable->queries().recv();
      if (!query) return;
      auto bytes = bus::encode_payload(write_response(AgentRpcResponse::success(text_event("partial"))));
      (void)query->reply(endpoint_, *bytes);
    }
  });
  RemoteAgentTool tool("helper", client());
  for (const char* method : {"stream/run", "stream_run"}) {
    auto result = tool.execute({{"method", method}, {"task", "t"}});
    ASSERT_FALSE(result) << method;
    // The piece that did arrive is not returned as a result: without the done event the text may
    // be incomplete, so the whole call fails.
    EXPECT_EQ(result.error().text(), "stream/run ended before the remote run finished");
  }
  peer.join();

  // Nobody serves the endpoint: the same, once the query ends.
  RemoteAgentTool unserved("nobody", AgentRpcClient(endpoint_ + "/unserved", session_, 60s));
  auto result = unserved.execute({{"method", "stream/run"}, {"task", "t"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "stream/run ended before the remote run finished");
  // An empty object asks for the listing, which expects a single reply. With nobody serving, it
  // therefore reports that no replies came, not that a stream was cut short.
  auto listed = unserved.execute(JsonValue::object());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "Query error: No replies received \u2014 query may have timed out or no callable is listening");
}

// A key expression may not have an empty part between two slashes. The server is refused when it
// starts; a client can be made with such an endpoint, and the refusal comes from its call.
TEST_F(RpcServer, AnEndpointThatIsNoKeyExpressionIsRefused) {
  auto started = AgentServer::start("a//b", session_, make_agent());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display().rfind("Bus error: ", 0), 0u);
  auto bad = run_awaitable(AgentRpcClient("a//b", session_).call({std::string(kToolList), {}, {}, {}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("Session error: ", 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace tryx::rpc
