// Picking streamed chunks out of raw body text.
#include <gtest/gtest.h>

#include "llm/chunk.hpp"

namespace tryx::llm {
namespace {

std::string chunk_text(const std::string& id, const std::string& delta = R"({"content":"x"})",
                       const std::string& finish = "null") {
  return R"({"id":")" + id + R"(","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}";
}

std::vector<ChatCompletionChunk> only_chunks(std::vector<StreamValue> values) {
  std::vector<ChatCompletionChunk> out;
  for (auto& value : values) {
    EXPECT_TRUE(std::holds_alternative<ChatCompletionChunk>(value));
    if (auto* chunk = std::get_if<ChatCompletionChunk>(&value)) out.push_back(std::move(*chunk));
  }
  return out;
}

std::vector<std::string> ids(std::vector<StreamValue> values) {
  std::vector<std::string> out;
  for (const auto& c : only_chunks(std::move(values))) out.push_back(c.id);
  return out;
}

TEST(ChunkExtractor, ChunkSplitAcrossPiecesReturnsOnItsLastBrace) {
  std::string text = "data: " + chunk_text("a") + "\n\n";
  ChunkExtractor extractor;
  EXPECT_TRUE(extractor.push(text.substr(0, 20)).empty());
  EXPECT_TRUE(extractor.push(text.substr(20, 40)).empty());
  EXPECT_EQ(ids(extractor.push(text.substr(60))), std::vector<std::string>{"a"});
  EXPECT_TRUE(extractor.push("data: [DONE]\n\n").empty());
}

TEST(ChunkExtractor, FramingAndStringsDoNotConfuseIt) {
  ChunkExtractor extractor;
  std::string body = ": keep-alive\n\nevent: message\ndata: " + chunk_text("a", R"({"content":"} ] { [ \" \\"})") +
                     "\n\ndata: " + chunk_text("b") + "\n\ndata: [DONE]\n\n";
  EXPECT_EQ(ids(extractor.push(body)), (std::vector<std::string>{"a", "b"}));
}

TEST(ChunkExtractor, EscapeSplitAtPieceEnd) {
  ChunkExtractor extractor;
  std::string text = chunk_text("a", R"({"content":"q\"}"})");
  auto cut = text.find("\\\"") + 1;  // the piece ends right after the backslash
  EXPECT_TRUE(extractor.push(text.substr(0, cut)).empty());
  auto chunks = only_chunks(extractor.push(text.substr(cut)));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].choices[0].delta.content, "q\"}");
}

TEST(ChunkExtractor, UndecodableSpansAreDropped) {
  ChunkExtractor extractor;
  std::string missing_created = R"({"id":"x","object":"o","model":"m","choices":[]})";
  std::string array_of_chunks = "[" + chunk_text("p") + "," + chunk_text("q") + "]";
  std::string empty_choices = R"({"id":"e","object":"o","created":1,"model":"m","choices":[]})";
  auto chunks = only_chunks(extractor.push(missing_created + array_of_chunks + empty_choices + "}]" + chunk_text("z")));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].id, "z");
  EXPECT_TRUE(chunks[0].choices.empty());
}

TEST(ChunkExtractor, DeltaFieldsDecode) {
  ChunkExtractor extractor;
  auto chunks = only_chunks(extractor.push(
      chunk_text("a", R"({"tool_calls":[{"function":{"arguments":"{\"x\""}}]})", R"("")") + chunk_text("b", "{}", "null")));
  ASSERT_EQ(chunks.size(), 2u);
  const auto& call = chunks[0].choices[0].delta.tool_calls->at(0);
  EXPECT_FALSE(call.index || call.id || call.type || call.function->name);
  EXPECT_EQ(call.function->arguments, "{\"x\"");
  EXPECT_EQ(chunks[0].choices[0].finish_reason, "");
  EXPECT_FALSE(chunks[1].choices[0].finish_reason.has_value());
}

TEST(ChunkExtractor, UnclosedBracketSwallowsLaterChunks) {
  ChunkExtractor extractor;
  EXPECT_TRUE(extractor.push("{ " + chunk_text("a")).empty());
  EXPECT_TRUE(extractor.push(chunk_text("b")).empty());
  // What it holds for the open value is all of it since the "{", so a reader can bound it.
  EXPECT_EQ(extractor.open_value_bytes(), 2 + 2 * chunk_text("a").size());
}

// A usage member rides along without being a field of the chunk: a malformed one is ignored, not fatal.
TEST(ChunkExtractor, UsageOfALastChunk) {
  ChunkExtractor extractor;
  std::string usage_chunk = R"({"id":"u","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";
  std::string bad_usage = R"({"id":"v","object":"o","created":1,"model":"m","choices":[],"usage":{"total_tokens":7}})";
  auto chunks = only_chunks(extractor.push(usage_chunk + bad_usage + chunk_text("w")));
  ASSERT_EQ(chunks.size(), 3u);
  ASSERT_TRUE(chunks[0].usage.has_value());
  EXPECT_EQ(chunks[0].usage->prompt_tokens, 5u);
  EXPECT_EQ(chunks[0].usage->completion_tokens, 2u);
  EXPECT_FALSE(chunks[1].usage.has_value());
  EXPECT_FALSE(chunks[2].usage.has_value());
}

// A top-level object with an "error" member is the service reporting a failure mid-stream.
TEST(ChunkExtractor, ErrorObjects) {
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
    ChunkExtractor extractor;
    auto values = extractor.push("data: " + chunk_text("a") + "\n\ndata: " + c.text + "\n\n");
    ASSERT_EQ(values.size(), 2u) << c.text;
    ASSERT_TRUE(std::holds_alternative<StreamErrorObject>(values[1])) << c.text;
    const auto& error = std::get<StreamErrorObject>(values[1]);
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.type, c.type) << c.text;
    EXPECT_EQ(error.code, c.code) << c.text;
    EXPECT_EQ(error.status, c.status) << c.text;
  }
  // {"error": null} and other objects are neither chunks nor errors.
  ChunkExtractor extractor;
  EXPECT_TRUE(extractor.push(R"({"error":null} {"message":"x"})").empty());
}

}  // namespace
}  // namespace tryx::llm
