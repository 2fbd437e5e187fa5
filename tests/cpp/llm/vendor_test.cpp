// The vendor clients' whole calls and the router against the local scripted chat server: the exact
// request bytes, response decoding, failure texts, cancellation.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "chat_server.hpp"
#include "llm/convert.hpp"
#include "llm/router.hpp"
#include "llm/vendor.hpp"
#include "run_async.hpp"

namespace tryx::llm {
namespace {

using testing::ChatServerProcess;
using testing::header_of;
using testing::run_async;

JsonValue completion_json(const JsonValue& message, const JsonValue& usage = nullptr) {
  JsonValue body{{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", "m"},
                 {"choices", JsonValue::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  if (!usage.is_null()) body["usage"] = usage;
  return body;
}

JsonValue text_reply(const std::string& text) {
  return JsonValue::array({{{"json", completion_json({{"role", "assistant"}, {"content", text}})}}});
}

class VendorCall : public testing::ChatServerTest {
 protected:
  ChatResult chat(VendorClient& client, LlmRequest request, const std::vector<LlmMessage>& conversation = {},
                  const ToolSnapshot& snapshot = {}) {
    return run_async(client.chat(std::move(request), conversation, snapshot));
  }

};

TEST_F(VendorCall, RequestBytesPerVendor) {
  ToolSnapshot snapshot;
  snapshot.tools.push_back({"echo", "Echo", JsonValue{{"type", "object"}}});
  struct Case {
    Vendor vendor;
    std::string sampling;
  } cases[] = {{Vendor::OpenAi, R"("temperature":0.7,)"},
               {Vendor::OpenRouter, R"("temperature":0.7,)"},
               {Vendor::Nvidia, R"("temperature":0.7,"top_p":0.9,"top_k":40,)"}};
  for (const auto& c : cases) {
    server_->script(text_reply("ok"));
    auto client = make_vendor_client(c.vendor, server_->base_url(), "default-model", "sk-test");
    auto result = chat(*client, {"", "hi", 0.7f, 0.9f, {}, 40}, {}, snapshot);
    ASSERT_TRUE(result.ok()) << result.error().display();
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["path"], "/v1/chat/completions");
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer sk-test");
    EXPECT_EQ(header_of(request, "Content-Type"), "application/json");
    EXPECT_EQ(request["body"].get<std::string>(),
              R"({"model":"default-model","messages":[{"role":"user","content":"hi"}],"tools":[{"function":{"description":"Echo","name":"echo","parameters":{"type":"object"}},"type":"function"}],)" +
                  c.sampling + R"("max_tokens":12800,"stream":false})")
        << vendor_name(c.vendor);
  }
}

// The base URL and the endpoint's path meet at exactly one "/", for whole calls and streams alike.
TEST_F(VendorCall, UrlJoiningKeyAndModel) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string base_url;
    std::string path;
  } cases[] = {{origin + "/v1", "/v1/chat/completions"},
               {origin + "/v1/", "/v1/chat/completions"},
               {origin + "/v1//", "/v1/chat/completions"},
               {origin + "/", "/chat/completions"},
               {origin, "/chat/completions"}};
  JsonValue streamed{{"sse", JsonValue::array({JsonValue{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1},
                                                         {"model", "m"}, {"choices", JsonValue::array()}}})}};
  for (const auto& c : cases) {
    server_->script(JsonValue::array({text_reply("ok")[0], streamed}));
    OpenAiProvider client(c.base_url, "d", "");
    ASSERT_TRUE(chat(client, {"explicit", "x", {}, {}, {}, {}}).ok()) << c.base_url;
    std::vector<LlmMessage> conversation;
    auto stream = run_async(client.chat_stream({"explicit", "x", {}, {}, {}, {}}, conversation, {}));
    ASSERT_TRUE(stream.ok()) << c.base_url;
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u) << c.base_url;
    EXPECT_EQ(requests[0]["path"], c.path) << "whole call to " << c.base_url;
    EXPECT_EQ(requests[1]["path"], c.path) << "stream from " << c.base_url;
  }
  auto request = server_->requests()[0];
  EXPECT_EQ(header_of(request, "Authorization"), "Bearer ");
  EXPECT_NE(request["body"].get<std::string>().find(R"("model":"explicit")"), std::string::npos);
}

TEST_F(VendorCall, NamesAndFlags) {
  OpenRouterProvider router("http://x", "m", "k");
  EXPECT_EQ(router.name(), "openrouter");
  EXPECT_TRUE(router.capability_flag());
  EXPECT_EQ(NvidiaProvider("http://x", "m", "k").name(), "nvidia");
  EXPECT_EQ(OpenAiProvider("http://x", "m", "k").name(), "openai");
}

TEST_F(VendorCall, WholeResponseWithToolCallsAndUsage) {
  JsonValue message{{"role", "assistant"},
                    {"content", nullptr},
                    {"tool_calls",
                     JsonValue::array({{{"id", "call_1"},
                                        {"type", "function"},
                                        {"function", {{"name", wire_tool_name("fs/read")}, {"arguments", "{\"p\":1}"}}}}})}};
  server_->script(JsonValue::array(
      {{{"json", completion_json(message, {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}})}}}));
  ToolSnapshot snapshot;
  snapshot.tools.push_back({"fs/read", "Read", JsonValue::object()});
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto result = chat(client, {"m", "x", {}, {}, {}, {}}, {}, snapshot);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& call = result->choices.at(0).message.tool_calls->at(0);
  EXPECT_EQ(call.id, "call_1");
  EXPECT_EQ(call.function.name, "fs/read");  // the wire alias maps back to the registered name
  EXPECT_EQ(call.function.arguments, "{\"p\":1}");
  EXPECT_EQ(result->usage->total_tokens, 7u);
  // The request offered the tool under its alias.
  EXPECT_NE(server_->requests()[0]["body"].get<std::string>().find(wire_tool_name("fs/read")), std::string::npos);
}

struct FailureCase {
  const char* name;
  JsonValue reply;
  LlmError expected;
};

class VendorFailure : public VendorCall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VendorFailure, MapsToItsErrorText) {
  server_->script(JsonValue::array({GetParam().reply}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto result = chat(client, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().expected) << result.error().debug();
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, VendorFailure,
    ::testing::Values(
        FailureCase{"unauthorized", {{"status", 401}, {"body", "bad key"}},
                    LlmError::http_answer(401, "HTTP 401 Unauthorized: bad key")},
        FailureCase{"too_many", {{"status", 429}, {"body", "slow down"}},
                    LlmError::http_answer(429, "HTTP 429 Too Many Requests: slow down")},
        FailureCase{"server_error", {{"status", 500}, {"json", {{"error", "x"}}}},
                    LlmError::http_answer(500, R"(HTTP 500 Internal Server Error: {"error": "x"})")},
        FailureCase{"unavailable", {{"status", 503}, {"body", ""}}, LlmError::http_answer(503, "HTTP 503 Service Unavailable: ")},
        FailureCase{"unknown_status", {{"status", 599}, {"body", "?"}},
                    LlmError::http_answer(599, "HTTP 599 <unknown status code>: ?")},
        // The member that failed, and the start of the body.
        FailureCase{"not_a_response", {{"json", {{"hello", 1}}}},
                    LlmError::parse(R"(error decoding response body (missing field `choices`): {"hello": 1})")},
        FailureCase{"member_of_another_kind", {{"body", R"({"choices":[{"message":{"role":"assistant","content":5}}]})"}},
                    LlmError::parse("error decoding response body (choices[0].message.content: invalid type: integer "
                                    R"(`5`, expected a string): {"choices":[{"message":{"role":"assistant","content":5}}]})")},
        FailureCase{"not_json", {{"body", "<html>"}},
                    LlmError::parse("error decoding response body (syntax error while parsing value - invalid literal "
                                    "at line 1 column 1): <html>")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VendorCall, BodyCutMidwayIsAParseError) {
  server_->script(JsonValue::array({{{"json", completion_json({{"role", "assistant"}, {"content", "x"}})}, {"drop_after", 10}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto result = chat(client, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Parse);
  EXPECT_EQ(result.error().text().rfind("request or response body error", 0), 0u) << result.error().text();
}

// A body still arriving when the exchange's deadline passes ends as a time-out, whole or streamed.
TEST_F(VendorCall, DeadlinePassingInTheBodyIsATimeOut) {
  ResponseLimits limits;
  limits.exchange_timeout = std::chrono::milliseconds(1000);
  JsonValue stalled_body = {{"pieces", JsonValue::array({"{\"id\":", "\"x\"}"})}, {"piece_delay", 60}};
  server_->script(JsonValue::array({stalled_body}));
  auto client = make_vendor_client(Vendor::OpenAi, server_->base_url(), "m", "k", limits);
  auto whole = chat(*client, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().display(), "Request timed out");

  JsonValue piece = {{"id", "c"},
                     {"object", "chat.completion.chunk"},
                     {"created", 1},
                     {"model", "m"},
                     {"choices", JsonValue::array({{{"index", 0}, {"delta", {{"content", "x"}}}}})}};
  JsonValue stalled_stream = {{"sse", JsonValue::array({piece, piece})}, {"piece_delay", 60}};
  server_->script(JsonValue::array({stalled_stream}));
  std::vector<LlmMessage> conversation;
  auto opened = run_async(client->chat_stream({"m", "x", {}, {}, {}, {}}, conversation, {}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  auto items = testing::drain(*opened);
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().ok());
  const std::string text = items.back().error().display();
  EXPECT_EQ(text.rfind("LLM error: Stream error: timed out reading the response body: ", 0), 0u) << text;
}

TEST_F(VendorCall, SendFailuresNameTheUrl) {
  OpenAiProvider refused("http://127.0.0.1:1", "m", "k");
  auto result = chat(refused, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Http);
  EXPECT_EQ(result.error().text().rfind("error sending request for url (http://127.0.0.1:1/chat/completions)", 0), 0u)
      << result.error().text();

  // A key that would end the header line is refused before anything is sent.
  OpenAiProvider injected(server_->base_url(), "m", "k\r\nX-Evil: 1");
  server_->script(text_reply("ok"));
  result = chat(injected, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), LlmError::http_unsent("builder error"));
  EXPECT_TRUE(server_->requests().empty());
}

// A base URL of another scheme or one that does not parse never reaches anything, and the failure is marked
// as unsent, so that neither retries nor the circuit breaker count it against the service.
TEST_F(VendorCall, OnlyWebBaseUrlsAreReached) {
  std::string port = std::to_string(server_->port());
  for (const std::string& base : std::vector<std::string>{"file:///etc", "gopher://127.0.0.1:" + port + "/_x",
                                                          "ht tp://bad url", "no scheme at all"}) {
    server_->script(JsonValue::array());
    OpenAiProvider client(base, "m", "k");
    auto result = chat(client, {"m", "x", {}, {}, {}, {}});
    ASSERT_FALSE(result.ok()) << base;
    EXPECT_EQ(result.error().kind(), LlmError::Kind::Http) << base;
    EXPECT_TRUE(result.error().unsent()) << base;
    EXPECT_EQ(result.error().text().rfind("builder error", 0), 0u) << base << ": " << result.error().text();
    EXPECT_EQ(result.error().text().find("root:"), std::string::npos) << result.error().text();

    std::vector<LlmMessage> conversation;
    auto stream = run_async(client.chat_stream({"m", "x", {}, {}, {}, {}}, conversation, {}));
    ASSERT_FALSE(stream.ok()) << base;
    EXPECT_TRUE(stream.error().unsent()) << base;
    EXPECT_EQ(stream.error().text().rfind("Request failed: builder error", 0), 0u) << stream.error().text();
    EXPECT_TRUE(server_->requests().empty()) << base;
  }
}

TEST_F(VendorCall, LargeAnswersAreCutOrRefused) {
  // An error body reaches the error text only by its first 4 KiB.
  server_->script(JsonValue::array({{{"status", 500}, {"body", std::string(100 * 1024, 'e')}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto result = chat(client, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "HTTP 500 Internal Server Error: " + std::string(4096, 'e') + " [... 102400 bytes in all]");
  EXPECT_EQ(result.error().status(), 500);

  // A response head of a megabyte is reported as such.
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"headers", {{"X-Big", std::string(1 << 20, 'h')}}}}}));
  result = chat(client, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text().find("response header too large"), std::string::npos) << result.error().text();
  EXPECT_EQ(result.error().text().find("Out of memory"), std::string::npos) << result.error().text();

  // A whole body past the limit is refused rather than read into memory.
  server_->script(JsonValue::array({{{"json", completion_json({{"role", "assistant"}, {"content", std::string(5000, 'x')}})}}}));
  ResponseLimits small;
  small.max_body_bytes = 1000;
  OpenAiProvider limited(server_->base_url(), "m", "k", small);
  result = chat(limited, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Parse error: request or response body error: response body larger than 1000 bytes");
}

TEST_F(VendorCall, PasswordOfTheBaseUrlIsNotShown) {
  OpenAiProvider refused("http://user:s3cret@127.0.0.1:1/v1", "m", "k");
  auto result = chat(refused, {"m", "x", {}, {}, {}, {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text().find("s3cret"), std::string::npos) << result.error().text();
  EXPECT_NE(result.error().text().find("http://user:****@127.0.0.1:1/v1/chat/completions"), std::string::npos)
      << result.error().text();
}

asio::awaitable<void> chat_into(VendorClient& client, std::optional<ChatResult>& out) {
  std::vector<LlmMessage> conversation;
  ToolSnapshot snapshot;
  // Named, not a braced temporary (the co_await rule in common/runtime.hpp).
  LlmRequest request{"m", "x", {}, {}, {}, {}};
  auto result = co_await client.chat(std::move(request), conversation, snapshot);
  out.emplace(std::move(result));
}

TEST_F(VendorCall, CancellingTheCallAbandonsTheRequest) {
  server_->script(JsonValue::array({{{"delay", 3}, {"json", completion_json({{"role", "assistant"}, {"content", "late"}})}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<ChatResult> result;
  asio::co_spawn(context, chat_into(client, result), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer timer(context, std::chrono::milliseconds(200));
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  context.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), LlmError::other("Request cancelled"));
  // The call ended with the cancellation, not with the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // And its transfer was aborted: the late answer finds the connection gone.
  bool aborted = false;
  for (int i = 0; i < 100 && !aborted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aborted = server_->requests()[0]["aborted"].get<bool>();
  }
  EXPECT_TRUE(aborted);
}

// ---- router ----

// Records the model each call arrives with.
class RecordingProvider final : public LlmProvider {
 public:
  explicit RecordingProvider(std::vector<std::string>& seen) : seen_(seen) {}
  asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>&, const ToolSnapshot&) override {
    seen_.push_back(request.model);
    co_return fail(LlmError::other("recorded"));
  }
  asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request, const std::vector<LlmMessage>&,
                                                const ToolSnapshot&) override {
    seen_.push_back(request.model);
    co_return LlmStream::from_items({LlmStreamItem(LlmStreamEvent(FinishEvent{}))});
  }
  std::string name() const override { return "recording"; }

 private:
  std::vector<std::string>& seen_;
};

TEST(Router, SplitVendorModel) {
  struct Case {
    const char* model;
    std::optional<std::string> vendor;
    std::string rest;
  } cases[] = {{"v/m", "v", "m"},      {"v/m1/m2", "v", "m1/m2"}, {"m", std::nullopt, "m"},
               {"/m", std::nullopt, "/m"}, {"v/", std::nullopt, "v/"},   {"", std::nullopt, ""}};
  for (const auto& c : cases) {
    auto split = LlmRouter::split_vendor_model(c.model);
    EXPECT_EQ(split.vendor ? std::optional<std::string>(*split.vendor) : std::nullopt, c.vendor) << c.model;
    EXPECT_EQ(split.model, c.rest) << c.model;
  }
}

TEST(Router, ChoosesTheClientAndPassesTheModelPart) {
  struct Case {
    const char* vendor_in_map;
    const char* model;
    const char* arrives_as;  // nullptr: unknown vendor
  } cases[] = {{"openai", "gpt-x", "gpt-x"},
               {"openrouter", "openrouter/m1/m2", "m1/m2"},
               {"openai", "openai/", "openai/"},
               {"openai", "", ""},
               {"openai", "nvidia/m", nullptr}};
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto router = std::make_shared<LlmRouter>();
    router->insert(c.vendor_in_map, std::make_unique<RecordingProvider>(seen));
    LlmRouterProvider provider(router);
    EXPECT_EQ(provider.name(), "llm-router");
    std::vector<LlmMessage> conversation;
    ToolSnapshot snapshot;
    auto whole = run_async(provider.chat({c.model, "x", {}, {}, {}, {}}, conversation, snapshot));
    auto streamed = run_async(provider.chat_stream({c.model, "x", {}, {}, {}, {}}, conversation, snapshot));
    if (c.arrives_as) {
      EXPECT_EQ(seen, (std::vector<std::string>{c.arrives_as, c.arrives_as})) << c.model;
      EXPECT_TRUE(streamed.ok());
    } else {
      EXPECT_TRUE(seen.empty());
      auto expected = LlmError::other(std::string("Unknown vendor: ") + c.model);
      EXPECT_EQ(whole.error(), expected);
      EXPECT_EQ(whole.error().display(), "LLM error: Unknown vendor: nvidia/m");
      ASSERT_FALSE(streamed.ok());  // an unknown vendor fails the streamed call as it fails the whole one
      EXPECT_EQ(streamed.error(), expected);
    }
  }
  LlmRouter empty;
  std::vector<LlmMessage> conversation;
  ToolSnapshot snapshot;
  EXPECT_EQ(run_async(empty.chat({"m", "x", {}, {}, {}, {}}, conversation, snapshot)).error(),
            LlmError::other("Unknown vendor: m"));
}

}  // namespace
}  // namespace tryx::llm
