// Decoding one streamed event's data: a chunk by the strict record rules, or an error the service reported.
#include <gtest/gtest.h>

#include "llm/chunk.hpp"

namespace tryx::llm {
namespace {

// Builds chunk texts and checks what decode_chunk and decode_stream_error make of them. The tests
// move from whole texts that decode or fail, to the fields of a delta, to choices that lack one,
// to members of the wrong kind, and end with texts that report a failure in place of a chunk. The
// delta and finish arguments are pasted in as raw JSON, so a string value has to bring its own
// quotes, while the id is quoted here.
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
      {"id and created of other kinds", R"({"id":1,"object":"o","created":-1,"model":"m","choices":[]})", true},
      {"choices of another kind", R"({"id":"x","object":"o","created":1,"model":"m","choices":{}})", false},
      {"delta of another kind", chunk_text("a", R"("x")"), false},
      {"cut in the middle", chunk_text("a").substr(0, 60), false},
      {"array of chunks", "[" + chunk_text("p") + "," + chunk_text("q") + "]", false},
      {"two values", chunk_text("p") + chunk_text("q"), false},
      {"braces in strings", chunk_text("a", R"({"content":"} ] { [ \" \\"})"), true},
  };
  // Only success or failure is compared. The keep-alive case decodes with no id, model or choices
  // at all, while two chunks back to back fail, so text left over after the first object is not
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(decode_chunk(c.text).ok(), c.decodes) << c.name;
}

TEST(ChunkDecode, DeltaFields) {
  // The arguments value here is a fragment, an opening brace and a quoted x, which is not valid
  // JSON by itself. It has to come through as plain text, because a call's arguments arrive split
  // over several chunks.
  auto a = decode_chunk(chunk_text("a", R"({"tool_calls":[{"function":{"arguments":"{\"x\""}}]})", R"("")"));
  auto b = decode_chunk(chunk_text("b", "{}", "null"));
  ASSERT_TRUE(a.ok() && b.ok());
  const auto& call = a->choices[0].delta.tool_calls->at(0);
  // The expectation holds only if all four are absent. A missing index must stay distinct from
  // index 0, which would name the first call.
  EXPECT_FALSE(call.index || call.id || call.type || call.function->name);
  EXPECT_EQ(call.function->arguments, "{\"x\"");
  // An empty finish reason stays present as an empty string, while the null in b becomes absent.
  // Code that tests only has_value() would take the empty one for a finish.
  EXPECT_EQ(a->choices[0].finish_reason, "");
  EXPECT_FALSE(b->choices[0].finish_reason.has_value());
}

// A choice without delta (or with null) has an empty one; every member of another name is passed over, unless
// the choice, without delta and message, carries its answer as a text of its own, which fails naming the delta.
// A message is kept beside the delta, read as one (or why it does not read), for the stream reader to judge.
TEST(ChunkDecode, ChoiceWithoutDelta) {
  struct Case {
    const char* name;
    std::string choices;
    std::string content;  // of the first choice's delta
    std::optional<std::string> message;  // the first choice's message: its content, or why it does not read
    std::string error;    // empty: decodes
  } cases[] = {
      {"a finish", R"([{"index":0,"finish_reason":"stop"}])", "", std::nullopt, ""},
      {"members of other names that servers send, beside a finish",
       R"([{"index":0,"delta":null,"finish_reason":"stop","logprobs":[],"stop_reason":"\n",)"
       R"("native_finish_reason":"STOP","matched_stop":2,"content_filter_results":{},)"
       R"("finish_details":{"type":"stop"},"token_ids":[1,2],"provider_specific_fields":{"a":[1]},"text":""}])",
       "", std::nullopt, ""},
      {"other members that are null", R"([{"index":0,"text":null,"message":null}])", "", std::nullopt, ""},
      {"a text of another kind", R"([{"index":0,"text":5}])", "", std::nullopt, ""},
      {"the answer as message", R"([{"index":0,"message":{"role":"assistant","content":"hi"}}])", "", "hi", ""},
      {"a message beside a delta", R"([{"index":0,"delta":{"content":"d"},"message":{"content":"whole"}}])", "d",
       "whole", ""},
      {"message and text", R"([{"index":0,"message":{"content":"hi"},"text":"hi"}])", "", "hi", ""},
      {"a message of another kind", R"([{"index":0,"delta":{},"message":"hi"}])", "",
       "choices[0].message: invalid type: string, expected struct Delta", ""},
      {"a message whose content cannot be read, in a second choice",
       R"([{"index":0,"delta":{}},{"index":1,"message":{"content":5}}])", "", std::nullopt, ""},
      {"the answer as text", R"([{"index":0,"text":"hi","finish_reason":null}])", "", std::nullopt,
       "choices[0].delta: missing, while the choice carries `text`"},
      {"the answer as content, in a second choice", R"([{"index":0,"delta":{}},{"index":1,"content":"hi"}])", "",
       std::nullopt, "choices[1].delta: missing, while the choice carries `content`"},
  };
  for (const auto& c : cases) {
    // The chunk holds nothing but choices, so these cases also rely on id, object, created and
    // model being optional.
    auto chunk = decode_chunk(R"({"choices":)" + c.choices + "}");
    if (!c.error.empty()) {
      ASSERT_FALSE(chunk.ok()) << c.name;
      EXPECT_EQ(chunk.error().message, c.error) << c.name;
      // A case that expects an error has no chunk to look into, so the loop moves on to the next
      // one.
      continue;
    }
    ASSERT_TRUE(chunk.ok()) << c.name << ": " << chunk.error().message;
    const ChunkChoice& first = chunk->choices[0];
    EXPECT_EQ(first.delta.content.value_or(""), c.content) << c.name;
    // Presence is compared before content. Past this check an empty c.message means that both
    // sides are empty, so the next line can skip the case, and otherwise both can be dereferenced.
    ASSERT_EQ(first.message.has_value(), c.message.has_value()) << c.name;
    if (!c.message) continue;
    const auto& message = *first.message;
    // One expected string serves both outcomes: the content if the message was read, or the error
    // text if it was not. A readable message without content compares as an empty string.
    EXPECT_EQ(message.ok() ? message->content.value_or("") : message.error().message, *c.message) << c.name;
  }
  // The table looks only at the first choice, so this text is decoded again to reach the second.
  // Its unreadable content does not fail the chunk: the error is stored in that choice's message,
  // and its path carries the position, choices[1].
  auto second = decode_chunk(R"({"choices":[{"index":0,"delta":{}},{"index":1,"message":{"content":5}}]})");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->choices[1].message.has_value());
  EXPECT_EQ(second->choices[1].message->error().message,
            "choices[1].message.content: invalid type: integer `5`, expected a string");
  auto call = decode_chunk(
      R"({"choices":[{"index":0,"message":{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]})");
  ASSERT_TRUE(call.ok()) << call.error().message;
  // message is an optional around a result, so the arrow passes the first layer and value() the
  // second. The arguments were escaped once inside the JSON and come out as the text {"x":1},
  // still not parsed.
  const auto& read = call->choices[0].message->value().tool_calls->at(0);
  EXPECT_EQ(read.id, "c1");
  EXPECT_EQ(read.function->name, "f");
  EXPECT_EQ(read.function->arguments, "{\"x\":1}");
}

// What the answer does not hang on is passed over in a chunk too, whatever its kind; what it is made of fails,
// naming the member.
TEST(ChunkDecode, MembersOfOtherKinds) {
  // The kinds are wrong on purpose: a number for id, null for object, an array for model, strings
  // for created and index. The content and the call's function are well formed, and they are the
  // parts that must survive.
  auto read = decode_chunk(R"({"id":7,"object":null,"created":"1700000000","model":["m"],"system_fingerprint":1,
      "choices":[{"index":"0","delta":{"role":5,"content":"A","tool_calls":[{"index":0,"id":"c","type":1,
        "function":{"name":"f","arguments":""}}]},"logprobs":{"content":7}}]})");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->id, "");
  // The quoted digits are not converted to a number: created falls back to 0 as if it had been
  // left out.
  EXPECT_EQ(read->created, 0u);
  EXPECT_EQ(read->choices[0].index, 0u);
  // For optional members the wrong kind means absent, not an empty value. The same goes for type
  // and logprobs below.
  EXPECT_FALSE(read->choices[0].delta.role.has_value());
  EXPECT_EQ(read->choices[0].delta.content, "A");
  EXPECT_FALSE(read->choices[0].delta.tool_calls->at(0).type.has_value());
  EXPECT_FALSE(read->choices[0].logprobs.has_value());
  EXPECT_FALSE(read->usage.has_value());
  // These members carry the answer, so a wrong kind fails the whole chunk. Compare the index: a
  // quoted "0" is passed over on a choice above, but fails on a tool call, where it decides which
  // call a fragment belongs to.
  struct Case {
    const char* delta;
    const char* error;
  } failing[] = {
      {R"({"reasoning_content":1})", "choices[0].delta.reasoning_content: invalid type: integer `1`, expected a string"},
      {R"({"tool_calls":[{"index":"0"}]})", "choices[0].delta.tool_calls[0].index: invalid type: string, expected an unsigned integer"},
      {R"({"tool_calls":[{"function":{"arguments":{}}}]})", "choices[0].delta.tool_calls[0].function.arguments: invalid type: map, expected a string"},
  };
  for (const auto& c : failing) {
    // The delta lands in the only choice of the built chunk, which is why the expected paths start
    // with choices[0].delta.
    auto chunk = decode_chunk(chunk_text("f", c.delta));
    ASSERT_FALSE(chunk.ok()) << c.delta;
    EXPECT_EQ(chunk.error().message, c.error) << c.delta;
  }
}

// A top-level object with an "error" member is the service reporting a failure mid-stream.
TEST(ChunkDecode, ErrorObjects) {
  // code is kept as text even when it arrives as a number, so 503 becomes "503". status is set
  // only where the code reads as an HTTP status: 503 and "429" give one, while 42 and
  // context_length_exceeded give none. The message has fallbacks too: an error that is a plain
  // string is its own message, and an object without a message yields its JSON text.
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
  // A message at the top level is not enough, the error member is what counts.
  EXPECT_FALSE(decode_stream_error(R"({"message":"x"})").has_value());
  // An ordinary chunk must yield nothing here, or normal output would be reported as a failure.
  EXPECT_FALSE(decode_stream_error(chunk_text("a")).has_value());
}

}  // namespace
}  // namespace tryx::llm
