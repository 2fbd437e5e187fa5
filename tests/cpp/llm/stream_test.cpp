// Streamed calls against the local scripted chat server: event order, tool calls assembled from
// fragments, split characters, the finish reason, failures before and during the stream, backpressure.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "chat_server.hpp"
#include "llm/vendor.hpp"
#include "run_async.hpp"

namespace tryx::llm {
namespace {

using testing::ChatServerProcess;
using testing::drain;
using testing::header_of;
using testing::run_async;

JsonValue chunk(const JsonValue& delta, const JsonValue& finish = nullptr) {
  return {{"id", "c"},
          {"object", "chat.completion.chunk"},
          {"created", 1},
          {"model", "m"},
          {"choices", JsonValue::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

JsonValue tool_delta(int index, const char* id, const char* name, const char* arguments) {
  JsonValue entry{{"index", index}};
  if (id) entry["id"] = id;
  JsonValue function = JsonValue::object();
  if (name) function["name"] = name;
  if (arguments) function["arguments"] = arguments;
  entry["function"] = function;
  return {{"tool_calls", JsonValue::array({entry})}};
}

// A compact text form of the items, for whole-sequence comparisons.
std::vector<std::string> describe(const std::vector<LlmStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.ok()) {
      out.push_back("error:" + item.error().display());
      continue;
    }
    const auto& event = item.value();
    if (auto* t = std::get_if<TextEvent>(&event)) out.push_back("text:" + t->text);
    if (auto* r = std::get_if<ReasoningEvent>(&event)) out.push_back("reasoning:" + r->text);
    if (auto* c = std::get_if<ToolCallEvent>(&event)) {
      out.push_back("tool:" + c->id.value_or("?") + ":" + c->name + ":" + c->arguments);
    }
    if (std::holds_alternative<FinishEvent>(event)) out.push_back("finish");
  }
  return out;
}

class StreamCall : public testing::ChatServerTest {
 protected:
  ChatStreamResult start(VendorClient& client, const ToolSnapshot& snapshot = {}) {
    std::vector<LlmMessage> conversation;
    return run_async(client.chat_stream({"m", "x", {}, {}, {}, {}}, conversation, snapshot));
  }

  std::vector<std::string> play(const JsonValue& reply, const ToolSnapshot& snapshot = {}) {
    server_->script(JsonValue::array({reply}));
    OpenAiProvider client(server_->base_url(), "m", "k");
    auto stream = start(client, snapshot);
    if (!stream.ok()) return {"failed:" + stream.error().display()};
    return describe(drain(*stream));
  }

};

TEST_F(StreamCall, RequestAsksForAStream) {
  for (Vendor vendor : {Vendor::OpenAi, Vendor::OpenRouter, Vendor::Nvidia}) {
    server_->script(JsonValue::array({{{"sse", JsonValue::array({chunk({{"content", "a"}}, "stop")})}}}));
    auto client = make_vendor_client(vendor, server_->base_url(), "m", "k");
    auto stream = start(*client);
    ASSERT_TRUE(stream.ok());
    drain(*stream);
    auto request = server_->requests()[0];
    EXPECT_EQ(header_of(request, "Accept"), "text/event-stream");
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer k");
    auto body = request["body"].get<std::string>();
    EXPECT_EQ(body.substr(body.size() - 14), R"("stream":true})") << body;
  }
}

TEST_F(StreamCall, TextAndReasoningInOrder) {
  auto items = play({{"sse", JsonValue::array({chunk({{"content", "A"}, {"reasoning_content", "R"}}),
                                               chunk({{"content", ""}}), chunk({{"content", "B"}}, ""),
                                               chunk({{"content", "C"}}, "stop")})},
                     {"piece_sizes", JsonValue::array({5, 17, 3})}});
  EXPECT_EQ(items, (std::vector<std::string>{"reasoning:R", "text:A", "text:B", "text:C", "finish"}));
}

TEST_F(StreamCall, FragmentedToolCallsAreAssembled) {
  // Id and name first, the arguments in later fragments; a new index starts the next call, and the text that
  // follows a call comes after it: a call is sent as soon as a delta does not continue it.
  auto items = play(
      {{"sse", JsonValue::array({chunk(tool_delta(0, "call_1", "get_time", "")),
                                 chunk(tool_delta(0, nullptr, nullptr, "{\"tz\":")),
                                 chunk(tool_delta(0, nullptr, nullptr, "\"UTC\"}")),
                                 chunk(tool_delta(1, "call_2", "noargs", nullptr)),
                                 chunk({{"content", "after"}}),
                                 chunk(JsonValue::object(), "tool_calls")})}});
  EXPECT_EQ(items, (std::vector<std::string>{R"(tool:call_1:get_time:{"tz":"UTC"})", "tool:call_2:noargs:",
                                             "text:after", "finish"}));
}

JsonValue raw_calls(JsonValue entries) { return {{"tool_calls", std::move(entries)}}; }

// How fragments are told apart when servers leave out what the others send.
TEST_F(StreamCall, FragmentsWithoutIndexOrWithNewIds) {
  auto call = [](std::optional<int> index, const char* id, const char* name, const char* arguments) {
    JsonValue entry = JsonValue::object();
    if (index) entry["index"] = *index;
    if (id) entry["id"] = id;
    JsonValue function = JsonValue::object();
    if (name) function["name"] = name;
    if (arguments) function["arguments"] = arguments;
    entry["function"] = function;
    return entry;
  };
  struct Case {
    const char* name;
    JsonValue deltas;
    std::vector<std::string> expected;
  } cases[] = {
      {"two whole calls in one delta, no index",
       JsonValue::array({raw_calls(JsonValue::array({call({}, "a", "f", "{}"), call({}, "b", "g", R"({"x":1})")}))}),
       {"tool:a:f:{}", R"(tool:b:g:{"x":1})"}},
      {"two whole calls in one delta, no index, no id",
       JsonValue::array({raw_calls(JsonValue::array({call({}, nullptr, "f", "{}"), call({}, nullptr, "g", "[2]")}))}),
       {"tool:?:f:{}", "tool:?:g:[2]"}},
      {"fragments without index continue the call",
       JsonValue::array({raw_calls(JsonValue::array({call({}, "a", "f", "")})),
                         raw_calls(JsonValue::array({call({}, nullptr, nullptr, R"({"x")")})),
                         raw_calls(JsonValue::array({call({}, nullptr, nullptr, ":1}")}))}),
       {R"(tool:a:f:{"x":1})"}},
      {"a named fragment without index starts the next call",
       JsonValue::array({raw_calls(JsonValue::array({call({}, nullptr, "f", "{}")})),
                         raw_calls(JsonValue::array({call({}, nullptr, "g", "{}")}))}),
       {"tool:?:f:{}", "tool:?:g:{}"}},
      {"a new id under the same index starts the next call",
       JsonValue::array({raw_calls(JsonValue::array({call(0, "a", "f", "{}")})),
                         raw_calls(JsonValue::array({call(0, "b", "g", "{}")}))}),
       {"tool:a:f:{}", "tool:b:g:{}"}},
      {"arguments go on as the text that came, JSON or not (the engine reads them)",
       JsonValue::array({raw_calls(JsonValue::array({call(0, "a", "f", "{\"n\": 1e400}")})),
                         raw_calls(JsonValue::array({call(1, "b", "g", "{broken")})),
                         raw_calls(JsonValue::array({call(2, "c", "h", " {\"x\": 1} ")}))}),
       {"tool:a:f:{\"n\": 1e400}", "tool:b:g:{broken", "tool:c:h: {\"x\": 1} "}},
  };
  for (const auto& c : cases) {
    JsonValue events = JsonValue::array();
    for (const auto& delta : c.deltas) events.push_back(chunk(delta));
    events.push_back(chunk(JsonValue::object(), "tool_calls"));
    auto items = play({{"sse", events}});
    std::vector<std::string> expected = c.expected;
    expected.push_back("finish");
    ASSERT_EQ(items.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string got = items[i];
      // Calls without an id get a fresh UUID; compare those by their shape.
      if (expected[i].rfind("tool:?:", 0) == 0 && got.size() > 5 + 36 && got[5 + 36] == ':') got = "tool:?" + got.substr(5 + 36);
      EXPECT_EQ(got, expected[i]) << c.name;
    }
  }
}

TEST_F(StreamCall, AliasedToolNameComesBackRegistered) {
  ToolSnapshot snapshot;
  snapshot.tools.push_back({"fs/read", "Read", JsonValue::object()});
  server_->script(JsonValue::array({{{"json", JsonValue::object()}}}));
  OpenAiProvider probe(server_->base_url(), "m", "k");
  // Learn the alias from the request body of a first call.
  (void)start(probe, snapshot);
  auto body = server_->requests()[0]["body"].get<std::string>();
  auto at = body.find("\"name\":\"fs_read_");
  ASSERT_NE(at, std::string::npos) << body;
  std::string alias = body.substr(at + 8, body.find('"', at + 8) - (at + 8));

  auto items = play({{"sse", JsonValue::array({chunk(tool_delta(0, "c1", alias.c_str(), "{}"))})}}, snapshot);
  EXPECT_EQ(items, (std::vector<std::string>{"tool:c1:fs/read:{}"}));
}

TEST_F(StreamCall, ToolCallWithoutIdGetsAUuid) {
  auto items = play({{"sse", JsonValue::array({chunk(tool_delta(0, "", "t", "[1]"), "stop")})}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].size(), std::string("tool:").size() + 36 + std::string(":t:[1]").size()) << items[0];
  EXPECT_EQ(items[0][5 + 14], '4') << items[0];  // version nibble
}

TEST_F(StreamCall, CharacterSplitAcrossPiecesArrivesWhole) {
  // Cut every byte into its own piece, so each multi-byte character spans pieces.
  auto items = play({{"sse", JsonValue::array({chunk({{"content", "héllo €😀"}}, "stop")})},
                     {"piece_sizes", JsonValue::array({1})}});
  EXPECT_EQ(items, (std::vector<std::string>{"text:héllo €😀", "finish"}));
}

TEST_F(StreamCall, NothingAfterTheFinishReason) {
  JsonValue usage_chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                        {"choices", JsonValue::array()}, {"usage", {{"total_tokens", 3}}}};
  JsonValue two_choices = chunk({{"content", "first"}}, "stop");
  two_choices["choices"].push_back({{"index", 1}, {"delta", {{"content", "second"}}}, {"finish_reason", nullptr}});
  auto items = play({{"sse", JsonValue::array({two_choices, usage_chunk, chunk({{"content", "late"}})})}});
  EXPECT_EQ(items, (std::vector<std::string>{"text:first", "finish"}));
}

// A usage chunk after the finish reason is read and kept, and the connection serves the next call.
TEST_F(StreamCall, UsageAfterTheFinishIsKeptAndTheConnectionReused) {
  JsonValue usage_chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                        {"choices", JsonValue::array()},
                        {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}}};
  JsonValue reply{{"sse", JsonValue::array({chunk({{"content", "a"}}, "stop"), usage_chunk})}, {"piece_delay", 0.05}};
  server_->script(JsonValue::array({reply, reply}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  for (int call = 0; call < 2; ++call) {
    auto stream = start(client);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(describe(drain(*stream)), (std::vector<std::string>{"text:a", "finish"}));
    ASSERT_TRUE(stream->usage().has_value());
    EXPECT_EQ(stream->usage()->prompt_tokens, 11u);
    EXPECT_EQ(stream->usage()->completion_tokens, 4u);
  }
  EXPECT_EQ(server_->connections(), 1);
  for (const auto& request : server_->requests()) EXPECT_FALSE(request["aborted"].get<bool>());
}

// The service may report a failure inside the stream; the stream then ends with that error.
TEST_F(StreamCall, ErrorObjectInTheStreamEndsIt) {
  JsonValue error{{"error", {{"message", "upstream overloaded"}, {"type", "server_error"}, {"code", 503}}}};
  server_->script(JsonValue::array({{{"sse", JsonValue::array({chunk({{"content", "par"}}), error})}, {"done", false}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto stream = start(client);
  ASSERT_TRUE(stream.ok());
  auto items = drain(*stream);
  EXPECT_EQ(describe(items), (std::vector<std::string>{
                                 "text:par", "error:LLM error: Stream error: upstream overloaded (type server_error, code 503)"}));
  EXPECT_EQ(items.back().error().status(), 503);
}

// A 200 answer whose body holds no chunk at all is not a stream: the stream ends with an error quoting it.
TEST_F(StreamCall, BodyThatIsNotAStreamIsAnError) {
  JsonValue whole = {{"id", "x"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                     {"choices", JsonValue::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "hi"}}}}})}};
  struct Case {
    const char* name;
    JsonValue reply;
    std::string begins;
  } cases[] = {
      {"html", {{"body", "<html><body>Bad gateway</body></html>"}}, "<html><body>Bad gateway"},
      {"whole completion", {{"json", whole}}, R"({"choices": [{"index": 0)"},
      {"invalid utf-8", {{"body_b64", "//79AGFi"}}, "\xEF\xBF\xBD"},
      {"only the end marker", {{"pieces", {"data: [DONE]\n\n"}}}, "data: [DONE]"},
  };
  for (const auto& c : cases) {
    auto items = play(c.reply);
    ASSERT_EQ(items.size(), 1u) << c.name;
    const std::string prefix = "error:LLM error: Stream error: the response is not a chat-completion stream; it begins: ";
    EXPECT_EQ(items[0].rfind(prefix, 0), 0u) << c.name << ": " << items[0];
    if (std::string(c.name) != "invalid utf-8") {
      EXPECT_EQ(items[0].substr(prefix.size(), c.begins.size()), c.begins) << c.name;
    }
  }
}

// The body is read as server-sent events: each event's data is decoded on its own, whatever else the body
// holds, and an event that does not decode ends the stream with an error that quotes it.
TEST_F(StreamCall, BodyIsReadAsServerSentEvents) {
  const std::string a = to_json_text(chunk({{"content", "A"}}));
  const std::string b = to_json_text(chunk({{"content", "B"}}, "stop"));
  const std::string lost = to_json_text(chunk({{"content", "LOST "}}));
  const std::string cut = lost.substr(0, lost.size() - 1);  // its last "}" missing
  // Two data lines, split where JSON allows a line break.
  const std::size_t comma = a.find(",\"created\"") + 1;
  const std::string two_lines = "data: " + a.substr(0, comma) + "\ndata: " + a.substr(comma) + "\n\n";
  const std::string long_cut = "{\"id\":\"" + std::string(300, 'x');
  const std::string undecodable = "error:LLM error: Stream error: an event does not decode as a chat-completion chunk ";
  const std::string unreadable = R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"content":5}}]})";
  const std::string usage_only =
      R"({"id":"u","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  auto sse = [](const std::string& data) { return "data: " + data + "\n\n"; };
  const std::string as_message = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"A"}}]})";
  const std::string as_text = R"({"choices":[{"index":0,"text":"B","finish_reason":null}]})";
  // The reader's message names where the text ran out.
  const std::string cut_cause = "(syntax error while parsing object - unexpected end of input; expected '}' at line 1 column " +
                                std::to_string(cut.size()) + "): ";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> items;  // before the error, if any
    std::string error;               // empty: the stream ends without an error
  } cases[] = {
      {"cut JSON in an event", {"data: " + a + "\n\n", "data: " + cut + "\n\n", "data: " + b + "\n\n", "data: [DONE]\n\n"},
       {"text:A"}, undecodable + cut_cause + cut},
      {"cut JSON where the body ends", {"data: " + a + "\n\n", "data: " + cut}, {"text:A"}, undecodable + cut_cause + cut},
      {"a long event is quoted by its start", {"data: " + a + "\n\n", "data: " + long_cut + "\n\n"}, {"text:A"},
       undecodable + "(syntax error while parsing value - invalid string: missing closing quote at line 1 column 307): " +
           long_cut.substr(0, 200) + " [... 307 bytes in all]"},
      {"keep-alive objects are passed over", {"data: " + a + "\n\n", "data: {\"type\":\"ping\"}\n\n", "data: " + b + "\n\n"},
       {"text:A", "text:B", "finish"}, ""},
      {"a member of a kind that cannot be read is named", {"data: " + a + "\n\n", "data: " + unreadable + "\n\n"},
       {"text:A"}, undecodable + "(choices[0].delta.content: invalid type: integer `5`, expected a string): " + unreadable},
      {"chunks that never hold a choice", {"data: {\"type\":\"ping\"}\n\n", "data: " + usage_only + "\n\n", "data: [DONE]\n\n"},
       {}, "error:LLM error: Stream error: the service's answer held no choice"},
      // What servers leave out of their chunks.
      {"OpenVINO Model Server, Gemini, MiniMax: no id", {sse(R"({"object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"A"}}]})"), sse(b)},
       {"text:A", "text:B", "finish"}, ""},
      {"Foundry Local: a null model", {sse(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":null,"choices":[{"index":0,"delta":{"content":"A"}}]})"), sse(b)},
       {"text:A", "text:B", "finish"}, ""},
      {"no object, created with a fraction", {sse(R"({"id":"c","created":1700000000.5,"model":"m","choices":[{"index":0,"delta":{"content":"A"}}]})"), sse(b)},
       {"text:A", "text:B", "finish"}, ""},
      {"choices without index", {sse(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"delta":{"content":"A"}}]})"),
                                 sse(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"delta":{},"finish_reason":"stop"}]})")},
       {"text:A", "finish"}, ""},
      {"a finish chunk without delta", {sse(a), sse(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"finish_reason":"stop"}]})")},
       {"text:A", "finish"}, ""},
      {"a finish chunk with a null delta", {sse(a), sse(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":null,"finish_reason":"stop"}]})")},
       {"text:A", "finish"}, ""},
      {"data spanning two data lines", {two_lines, "data: " + b + "\n\n", "data: [DONE]\n\n"},
       {"text:A", "text:B", "finish"}, ""},
      {"comments holding a brace and a quote", {": keep-alive {\n\n", "data: " + a + "\n: [\"\n\n", "data: " + b + "\n\n"},
       {"text:A", "text:B", "finish"}, ""},
      {"CRLF and CR line ends", {"data: " + a + "\r\n\r\n", "data: " + b + "\r\r", "data: [DONE]\r\n\r\n"},
       {"text:A", "text:B", "finish"}, ""},
      {"other fields and an empty event", {"event: message\nid: 1\nretry: 5\ndata: " + a + "\n\n", "data:\n\n", "data: " + b + "\n\n"},
       {"text:A", "text:B", "finish"}, ""},
      {"[DONE] without a finish reason", {"data: " + a + "\n\n", "data: [DONE]\n\n"}, {"text:A"}, ""},
      // The marker ends the stream: nothing after it is read.
      {"events after [DONE]", {sse(a), "data: [DONE]\n\n", sse(b), sse(cut)}, {"text:A"}, ""},
      {"events after a finish and [DONE]", {sse(a), sse(b), "data: [DONE]", "\n\n" + sse(a) + sse(cut)},
       {"text:A", "text:B", "finish"}, ""},
      // An answer outside the delta is read as the delta when it is a message, and fails otherwise.
      {"a choice that streams its answer as message", {sse(as_message), sse(R"({"choices":[{"message":{"content":"B"},"finish_reason":"stop"}]})")},
       {"text:A", "text:B", "finish"}, ""},
      {"a choice that streams its answer as text", {sse(a), sse(as_text)}, {"text:A"},
       undecodable + "(choices[0].delta: missing, while the choice carries `text`): " + as_text},
      {"error event", {"data: " + a + "\n\n", "data: {\"error\":{\"message\":\"overloaded\",\"code\":503}}\n\n"},
       {"text:A"}, "error:LLM error: Stream error: overloaded (code 503)"},
  };
  for (const auto& c : cases) {
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
      // As the server wrote the pieces, and cut into single bytes.
      std::vector<std::string> pieces = c.pieces;
      if (bytewise) {
        std::string whole;
        for (const auto& piece : c.pieces) whole += piece;
        pieces.clear();
        for (char byte : whole) pieces.emplace_back(1, byte);
      }
      auto items = play({{"pieces", pieces}});
      const std::string where = std::string(c.name) + (bytewise ? " (byte by byte)" : "");
      const std::size_t errors = c.error.empty() ? 0 : 1;
      ASSERT_EQ(items.size(), c.items.size() + errors) << where << ": " << ::testing::PrintToString(items);
      EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + c.items.size()), c.items) << where;
      if (errors) {
        EXPECT_EQ(items.back(), c.error) << where;
      }
    }
  }
}

TEST_F(StreamCall, EventPastTheLimitEndsTheStream) {
  // An event that never ends would otherwise grow without bound.
  std::vector<std::string> pieces{"data: " + to_json_text(chunk({{"content", "ok"}})) + "\n\n", "data: {\"a\":\""};
  for (int i = 0; i < 20; ++i) pieces.push_back(std::string(500, 'x'));
  server_->script(JsonValue::array({{{"pieces", pieces}}}));
  ResponseLimits small;
  small.max_event_bytes = 4000;
  OpenAiProvider client(server_->base_url(), "m", "k", small);
  auto stream = start(client);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(describe(drain(*stream)),
            (std::vector<std::string>{"text:ok", "error:LLM error: Stream error: a stream event is larger than 4000 bytes"}));
}

TEST_F(StreamCall, BodyWithoutFinishEndsWithoutFinish) {
  auto items = play({{"sse", JsonValue::array({chunk({{"content", "a"}})})}, {"done", false}});
  EXPECT_EQ(items, (std::vector<std::string>{"text:a"}));
}

TEST_F(StreamCall, StatusBeforeTheStreamFailsTheCall) {
  auto items = play({{"status", 500}, {"body", "down"}});
  EXPECT_EQ(items, (std::vector<std::string>{"failed:LLM error: HTTP 500 Internal Server Error: down"}));

  OpenAiProvider refused("http://127.0.0.1:1", "m", "k");
  auto stream = start(refused);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text().rfind("Request failed: error sending request for url (", 0), 0u)
      << stream.error().text();
}

TEST_F(StreamCall, BodyCutMidStreamEndsWithAStreamError) {
  auto items = play({{"sse", JsonValue::array({chunk({{"content", "a"}}), chunk({{"content", "b"}})})},
                     {"drop_after", 1}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "text:a");
  EXPECT_EQ(items[1].rfind("error:LLM error: Stream error: ", 0), 0u) << items[1];
}

TEST_F(StreamCall, SlowConsumerGetsEveryItemInOrder) {
  JsonValue chunks = JsonValue::array();
  for (int i = 0; i < 100; ++i) chunks.push_back(chunk({{"content", std::to_string(i)}}));
  chunks.push_back(chunk(JsonValue::object(), "stop"));
  server_->script(JsonValue::array({{{"sse", chunks}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  auto stream = start(client);
  ASSERT_TRUE(stream.ok());
  // The reader fills the 32-item channel and waits; nothing is lost while the consumer sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto items = describe(drain(*stream));
  ASSERT_EQ(items.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], "text:" + std::to_string(i));
  EXPECT_EQ(items.back(), "finish");
}

TEST_F(StreamCall, DroppingTheStreamAbortsTheTransfer) {
  JsonValue chunks = JsonValue::array();
  for (int i = 0; i < 60; ++i) chunks.push_back(chunk({{"content", std::to_string(i)}}));
  server_->script(JsonValue::array({{{"sse", chunks}, {"piece_delay", 0.2}}}));
  OpenAiProvider client(server_->base_url(), "m", "k");
  {
    auto stream = start(client);
    ASSERT_TRUE(stream.ok());
    auto first = run_async(stream->next());
    ASSERT_TRUE(first.has_value());
  }
  // The server finds the connection gone long before its twelve seconds of body are through.
  bool aborted = false;
  for (int i = 0; i < 100 && !aborted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aborted = server_->requests()[0]["aborted"].get<bool>();
  }
  EXPECT_TRUE(aborted);
}

TEST_F(StreamCall, StreamOutlivesItsClient) {
  server_->script(JsonValue::array({{{"sse", JsonValue::array({chunk({{"content", "a"}}), chunk({{"content", "b"}}, "stop")})},
                                     {"piece_delay", 0.1}}}));
  std::optional<LlmStream> stream;
  {
    OpenAiProvider client(server_->base_url(), "m", "k");
    auto started = start(client);
    ASSERT_TRUE(started.ok());
    stream.emplace(std::move(*started));
  }
  EXPECT_EQ(describe(drain(*stream)), (std::vector<std::string>{"text:a", "text:b", "finish"}));
}

}  // namespace
}  // namespace tryx::llm
