// Decoding one streamed event's data: a chunk by the strict record rules, or an error the service reported.
#include <gtest/gtest.h>

#include "llm/chunk.hpp"

namespace tryx::llm {
namespace {

std::string chunk_text(const std::string& id, const std::string& delta = R"({"content":"x"})",
                       const std::string& finish = "null") {
  return R"({"id":")" + id + R"(","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}";
}

TEST(ChunkDecode, RequiredMembersAndWholeValues) {
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
  } cases[] = {
      {"whole chunk", chunk_text("a"), true},
      {"empty choices", R"({"id":"e","object":"o","created":1,"model":"m","choices":[]})", true},
      {"nothing but a keep-alive's own member", R"({"type":"ping"})", true},
      {"id of another kind", R"({"id":1,"object":"o","created":1,"model":"m","choices":[]})", false},
      {"negative created", R"({"id":"x","object":"o","created":-1,"model":"m","choices":[]})", false},
      {"choices of another kind", R"({"id":"x","object":"o","created":1,"model":"m","choices":{}})", false},
      {"delta of another kind", chunk_text("a", R"("x")"), false},
      {"cut in the middle", chunk_text("a").substr(0, 60), false},
      {"array of chunks", "[" + chunk_text("p") + "," + chunk_text("q") + "]", false},
      {"two values", chunk_text("p") + chunk_text("q"), false},
      {"braces in strings", chunk_text("a", R"({"content":"} ] { [ \" \\"})"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunk(c.text).ok(), c.decodes) << c.name;
}

TEST(ChunkDecode, DeltaFields) {
  auto a = decode_chunk(chunk_text("a", R"({"tool_calls":[{"function":{"arguments":"{\"x\""}}]})", R"("")"));
  auto b = decode_chunk(chunk_text("b", "{}", "null"));
  ASSERT_TRUE(a.ok() && b.ok());
  const auto& call = a->choices[0].delta.tool_calls->at(0);
  EXPECT_FALSE(call.index || call.id || call.type || call.function->name);
  EXPECT_EQ(call.function->arguments, "{\"x\"");
  EXPECT_EQ(a->choices[0].finish_reason, "");
  EXPECT_FALSE(b->choices[0].finish_reason.has_value());
}

// A choice without delta (or with null) has an empty one only when it carries nothing but how it ended; one that
// streams its answer as `message` has that read as its delta; any other answer outside the delta fails, naming
// the delta, so that no answer is lost unseen.
TEST(ChunkDecode, ChoiceWithoutDelta) {
  struct Case {
    const char* name;
    std::string choices;
    std::string content;  // of the first choice's delta
    std::string error;    // empty: decodes
  } cases[] = {
      {"a finish", R"([{"index":0,"finish_reason":"stop"}])", "", ""},
      {"how it ended, in every member servers use",
       R"([{"index":0,"delta":null,"finish_reason":"stop","logprobs":null,"stop_reason":"\n",)"
       R"("native_finish_reason":"STOP","matched_stop":2,"content_filter_results":{}}])",
       "", ""},
      {"other members that are null", R"([{"index":0,"text":null,"message":null}])", "", ""},
      {"the answer as message", R"([{"index":0,"message":{"role":"assistant","content":"hi"}}])", "hi", ""},
      {"a message beside a delta", R"([{"index":0,"delta":{"content":"d"},"message":{"content":"whole"}}])", "d", ""},
      {"the answer as text", R"([{"index":0,"text":"hi","finish_reason":null}])", "",
       "choices[0].delta: missing, while the choice carries `text`"},
      {"the answer as content, in a second choice", R"([{"index":0,"delta":{}},{"index":1,"content":"hi"}])", "",
       "choices[1].delta: missing, while the choice carries `content`"},
      {"message and text", R"([{"index":0,"message":{"content":"hi"},"text":"hi"}])", "",
       "choices[0].delta: missing, while the choice carries `text`"},
      {"a message of another kind", R"([{"index":0,"message":"hi"}])", "",
       "choices[0].message: invalid type: string, expected struct Delta"},
  };
  for (const auto& c : cases) {
    auto chunk = decode_chunk(R"({"choices":)" + c.choices + "}");
    if (!c.error.empty()) {
      ASSERT_FALSE(chunk.ok()) << c.name;
      EXPECT_EQ(chunk.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(chunk.ok()) << c.name << ": " << chunk.error().message;
    EXPECT_EQ(chunk->choices[0].delta.content.value_or(""), c.content) << c.name;
  }
  auto call = decode_chunk(
      R"({"choices":[{"index":0,"message":{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]})");
  ASSERT_TRUE(call.ok()) << call.error().message;
  const auto& read = call->choices[0].delta.tool_calls->at(0);
  EXPECT_EQ(read.id, "c1");
  EXPECT_EQ(read.function->name, "f");
  EXPECT_EQ(read.function->arguments, "{\"x\":1}");
}

// A usage member rides along without being a field of the chunk: a malformed one is ignored, not fatal.
TEST(ChunkDecode, UsageOfALastChunk) {
  auto good = decode_chunk(
      R"({"id":"u","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
  auto bad = decode_chunk(R"({"id":"v","object":"o","created":1,"model":"m","choices":[],"usage":{"total_tokens":7}})");
  auto no_total = decode_chunk(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
  ASSERT_TRUE(good.ok() && bad.ok() && no_total.ok());
  ASSERT_TRUE(good->usage.has_value());
  EXPECT_EQ(good->usage->prompt_tokens, 5u);
  EXPECT_EQ(good->usage->completion_tokens, 2u);
  EXPECT_FALSE(bad->usage.has_value());
  ASSERT_TRUE(no_total->usage.has_value());
  EXPECT_EQ(no_total->usage->total_tokens, 7u);
  EXPECT_FALSE(decode_chunk(chunk_text("w"))->usage.has_value());
}

// A top-level object with an "error" member is the service reporting a failure mid-stream.
TEST(ChunkDecode, ErrorObjects) {
  struct Case {
    std::string text;
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> code;
    std::optional<int> status;
  } cases[] = {
      {R"({"error":{"message":"overloaded","type":"server_error","code":503}})", "overloaded", "server_error", "503", 503},
      {R"({"error":{"message":"slow down","code":"429"}})", "slow down", std::nullopt, "429", 429},
      {R"({"error":{"message":"bad","code":"context_length_exceeded"}})", "bad", std::nullopt, "context_length_exceeded",
       std::nullopt},
      {R"({"error":{"message":"odd","code":42}})", "odd", std::nullopt, "42", std::nullopt},
      {R"({"error":"plain text"})", "plain text", std::nullopt, std::nullopt, std::nullopt},
      {R"({"error":{"type":"x"}})", R"({"type":"x"})", "x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = decode_stream_error(c.text);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->message, c.message) << c.text;
    EXPECT_EQ(error->type, c.type) << c.text;
    EXPECT_EQ(error->code, c.code) << c.text;
    EXPECT_EQ(error->status, c.status) << c.text;
  }
  // {"error": null} and other objects are not errors.
  EXPECT_FALSE(decode_stream_error(R"({"error":null})").has_value());
  EXPECT_FALSE(decode_stream_error(R"({"message":"x"})").has_value());
  EXPECT_FALSE(decode_stream_error(chunk_text("a")).has_value());
}

}  // namespace
}  // namespace tryx::llm
