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

std::vector<std::string> ids(const std::vector<ChatCompletionChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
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
  auto chunks = extractor.push(text.substr(cut));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].choices[0].delta.content, "q\"}");
}

TEST(ChunkExtractor, UndecodableSpansAreDropped) {
  ChunkExtractor extractor;
  std::string missing_created = R"({"id":"x","object":"o","model":"m","choices":[]})";
  std::string array_of_chunks = "[" + chunk_text("p") + "," + chunk_text("q") + "]";
  std::string empty_choices = R"({"id":"e","object":"o","created":1,"model":"m","choices":[]})";
  auto chunks = extractor.push(missing_created + array_of_chunks + empty_choices + "}]" + chunk_text("z"));
  EXPECT_EQ(ids(chunks), (std::vector<std::string>{"e", "z"}));
  EXPECT_TRUE(chunks[0].choices.empty());
}

TEST(ChunkExtractor, DeltaFieldsDecode) {
  ChunkExtractor extractor;
  auto chunks = extractor.push(chunk_text("a", R"({"tool_calls":[{"function":{"arguments":"{\"x\""}}]})", R"("")") +
                               chunk_text("b", "{}", "null"));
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
}

}  // namespace
}  // namespace tryx::llm
