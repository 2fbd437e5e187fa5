// Request bodies as the vendors receive them, strict response decoding, and the logged response text.
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "llm/convert.hpp"
#include "llm/chunk.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {
namespace {

// Builds the one request that the per-vendor bodies below are compared against, so differences
// between those bodies come from the vendor alone. It goes through convert_request rather than
// being filled in by hand, which means the field order test covers conversion and encoding
// together. The max_tokens of 12800 in the expected bodies is not passed in here; it is added on
// the way, while the bare requests further down, which skip conversion, carry none.
ChatCompletionRequest sample_request(Vendor vendor) {
  LlmRequest request{"m", "hi", 0.7f, 0.9f, std::nullopt, 40};
  ToolSnapshot snapshot;
  // The schema is given with type before properties, but the expected text has properties first:
  // object keys inside a tool come out sorted, whatever order they were added in.
  snapshot.tools.push_back({"echo", "Echo it", JsonValue{{"type", "object"}, {"properties", JsonValue::object()}}});
  return convert_request(vendor, request, {}, snapshot);
}

TEST(EncodeRequest, FieldOrderPerVendor) {
  // Inside the tool the keys are alphabetical (description, name, parameters, and function before
  // type). The top level is not: model, messages and tools come first, then the sampling members,
  // then stream. The comparison is on exact text, so moving a member breaks these tests even
  // though the JSON would mean the same.
  const std::string tools =
      R"("tools":[{"function":{"description":"Echo it","name":"echo","parameters":{"properties":{},"type":"object"}},"type":"function"}])";
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hi"}],)" + tools;
  // The request sets top_p to 0.9 and top_k to 40, yet neither is expected for this vendor or for
  // OpenRouter; only the Nvidia body carries them. The temperature must print as 0.7, the short
  // form of the float, and not as the longer digits it would show after widening to double.
  EXPECT_EQ(encode_request(sample_request(Vendor::OpenAi)),
            head + R"(,"temperature":0.7,"max_tokens":12800,"stream":false})");
  EXPECT_EQ(encode_request(sample_request(Vendor::OpenRouter)),
            head + R"(,"temperature":0.7,"max_tokens":12800,"stream":false})");
  EXPECT_EQ(encode_request(sample_request(Vendor::Nvidia)),
            head + R"(,"temperature":0.7,"top_p":0.9,"top_k":40,"max_tokens":12800,"stream":false})");
}

TEST(EncodeRequest, AbsentMembersAreLeftOut) {
  ChatCompletionRequest bare;
  bare.model = "m";
  // Messages are written even when the list is empty, while unset members such as temperature and
  // tools disappear instead of becoming null.
  EXPECT_EQ(encode_request(bare), R"({"model":"m","messages":[]})");
  bare.vendor = Vendor::OpenRouter;
  // Only the vendor has changed since the previous check, and stream appears as false. Whether an
  // unset stream is written therefore depends on the vendor, not just on the member.
  EXPECT_EQ(encode_request(bare), R"({"model":"m","messages":[],"stream":false})");
  bare.stream = true;
  bare.temperature = 1.0f;
  // A whole-number float keeps its decimal point, so 1.0f is written as 1.0 and not as 1.
  EXPECT_EQ(encode_request(bare), R"({"model":"m","messages":[],"temperature":1.0,"stream":true})");
}

TEST(EncodeRequest, TextsEscapeOnlyQuotesBackslashesAndControls) {
  ChatCompletionRequest r;
  r.model = "a/b é \"q\" \\ \n\t\x01\x1f";
  EXPECT_EQ(encode_request(r), "{\"model\":\"a/b é \\\"q\\\" \\\\ \\n\\t\\u0001\\u001f\",\"messages\":[]}");
}

// ---- decoding ----

const char* kMinimal = R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})";

// Puts the text between the brackets of choices without checking it, so a caller can pass two
// objects separated by a comma to get two choices, or a broken choice to provoke an error.
std::string with_choice(const std::string& choice) {
  return R"({"id":"x","object":"o","created":1,"model":"m","choices":[)" + choice + "]}";
}

// The name becomes part of the googletest test name, so it must be unique within the suite and use
// only letters, digits and underscores. The ok flag says just whether the body decodes; the values
// read from accepted bodies are checked in the DecodeResponseValues tests.
struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
};

class DecodeResponse : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeResponse, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto decoded = decode_response(c.body);
  EXPECT_EQ(decoded.ok(), c.ok) << c.body << (decoded.ok() ? "" : " -> " + decoded.error().message);
}

// A std::string and not a char pointer, because the cases join it to raw literals with +, and two
// char pointers cannot be added.
const std::string kMsg = R"("message":{"role":"assistant","content":"hi"})";

// Strictness differs by member: choices must be a list and a repeated known top-level key is
// refused, while odd created or usage values pass. As an array, the response may stop early, as
// with 7 elements, but 9 is one more than the eight members the log writes, and is refused. A
// message has no array form. For nesting, the outer object counts as one level: 126 arrays inside
// it make 127 and pass, 127 make 128 and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeResponse,
    ::testing::Values(
        DecodeCase{"minimal", kMinimal, true},
        DecodeCase{"whitespace_around", std::string(" \t\r\n") + kMinimal + "\n ", true},
        DecodeCase{"text_after", std::string(kMinimal) + "x", false},
        DecodeCase{"empty_body", "", false},
        DecodeCase{"choices_null", R"({"id":"x","object":"o","created":1,"model":"m","choices":null})", false},
        DecodeCase{"id_number", R"({"id":5,"object":"o","created":1,"model":"m","choices":[]})", true},
        DecodeCase{"missing_choices", R"({"id":"x","object":"o","created":1,"model":"m"})", false},
        DecodeCase{"duplicate_known_key", R"({"id":"x","id":"y","object":"o","created":1,"model":"m","choices":[]})", false},
        DecodeCase{"duplicate_unknown_key", R"({"z":1,"z":2,"id":"x","object":"o","created":1,"model":"m","choices":[]})", true},
        DecodeCase{"created_negative", R"({"id":"x","object":"o","created":-1,"model":"m","choices":[]})", true},
        DecodeCase{"created_text", R"({"id":"x","object":"o","created":"1","model":"m","choices":[]})", true},
        DecodeCase{"created_negative_fraction", R"({"id":"x","object":"o","created":-1.5,"model":"m","choices":[]})", true},
        DecodeCase{"created_u64_max", R"({"id":"x","object":"o","created":18446744073709551615,"model":"m","choices":[]})", true},
        DecodeCase{"created_above_u64", R"({"id":"x","object":"o","created":18446744073709551616,"model":"m","choices":[]})", true},
        DecodeCase{"usage_null", R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"usage":null})", true},
        DecodeCase{"usage_as_array", R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"usage":[1,2,3]})", true},
        DecodeCase{"usage_array_too_short", R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"usage":[1,2]})", true},
        DecodeCase{"response_as_array", R"(["x","o",1,"m",[],null,null])", true},
        DecodeCase{"response_array_too_long", R"(["x","o",1,"m",[],null,null,null,1])", false},
        DecodeCase{"stop_reason_integer", with_choice(R"({"index":0,)" + kMsg + R"(,"stop_reason":7})"), true},
        DecodeCase{"stop_reason_list", with_choice(R"({"index":0,)" + kMsg + R"(,"stop_reason":[1]})"), true},
        DecodeCase{"finish_reason_number", with_choice(R"({"index":0,)" + kMsg + R"(,"finish_reason":1})"), false},
        DecodeCase{"content_as_parts", with_choice(R"({"index":0,"message":{"role":"assistant","content":[{"type":"text"}]}})"), false},
        DecodeCase{"message_as_array", with_choice(R"({"index":0,"message":["assistant","hi"]})"), false},
        DecodeCase{"unknown_members_ignored", with_choice(R"({"index":0,)" + kMsg + R"(,"x":{"deep":[1]},"logprobs":{"content":[{"token":"a","logprob":0,"top_logprobs":[]}]}})"), true},
        DecodeCase{"logprobs_bytes_negative", with_choice(R"({"index":0,)" + kMsg + R"(,"logprobs":{"content":[{"token":"a","logprob":-1.5,"bytes":[-1]}]}})"), true},
        DecodeCase{"logprobs_bytes_256", with_choice(R"({"index":0,)" + kMsg + R"(,"logprobs":{"content":[{"token":"a","logprob":-1.5,"bytes":[256]}]}})"), true},
        DecodeCase{"tool_call_any_type", with_choice(R"({"index":0,"message":{"role":"assistant","tool_calls":[{"id":"c","type":"x","function":{"name":"f","arguments":"{}"}}]}})"), true},
        DecodeCase{"tool_call_without_id", with_choice(R"({"index":0,"message":{"role":"assistant","tool_calls":[{"type":"function","function":{}}]}})"), false},
        DecodeCase{"invalid_utf8", std::string(R"({"id":"x)") + "\xff" + R"(","object":"o","created":1,"model":"m","choices":[]})", false},
        DecodeCase{"nesting_127", R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"z":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
        DecodeCase{"nesting_128", R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"z":)" + std::string(127, '[') + std::string(127, ']') + "}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeResponseValues, OptionalsExtraAndNumbers) {
  auto decoded = decode_response(with_choice(
      R"({"index":0,"message":{"role":"assistant","content":null,"refusal":null,"reasoning":"r","reasoning":"s","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls","logprobs":{"content":[{"token":"a","logprob":0}]}})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const auto& choice = decoded->choices.at(0);
  EXPECT_FALSE(choice.message.content.has_value());
  // The server's reasoning member is not treated as reasoning_content; it lands in extra with the
  // other members the message type does not name.
  EXPECT_FALSE(choice.message.reasoning_content.has_value());
  // Of the two reasoning values the later one, s, is kept, and the repeat is no error here. A null
  // member such as refusal is kept as null instead of being dropped, and the keys come out sorted
  // although refusal arrived first.
  EXPECT_EQ(to_json_text(choice.message.extra), R"({"reasoning":"s","refusal":null})");
  EXPECT_EQ(choice.message.tool_calls->at(0).function.arguments, R"({"a":1})");
  // The logprob was sent as the integer 0, which must be accepted where a float is stored.
  EXPECT_EQ(choice.logprobs->content->at(0).logprob, 0.0f);
  EXPECT_EQ(choice.finish_reason, "tool_calls");
}

// What legal answers leave out or type loosely is read as the openai package reads it: no id (Gemini's
// OpenAI-compatible endpoint, MiniMax), a null model (Foundry Local), no object, a creation time with a
// fraction, choices without index, a tool call without type whose arguments came as an object (kept as its
// compact text, numbers as written), vLLM's stop_reason as a text and as a token id, usage
// without total_tokens.
TEST(DecodeResponseValues, WhatServersLeaveOutIsReadLoosely) {
  auto decoded = decode_response(R"({"model":null,"created":1700000000.75,"choices":[
      {"message":{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"b":[1],
        "a":"x\u00e9", "n": 123456789012345678901234567890, "m": [-1e400, 0.10000000000000000001, 1E2]}}}]},
       "stop_reason":"\n"},
      {"message":{"role":"assistant","content":"hi"},"stop_reason":7}],
      "usage":{"prompt_tokens":3,"completion_tokens":4}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // A missing id, a missing object and a null model give the same result, an empty string, so
  // callers cannot tell them apart afterwards.
  EXPECT_EQ(decoded->id, "");
  EXPECT_EQ(decoded->object, "");
  EXPECT_EQ(decoded->model, "");
  // The fraction is cut off, not rounded: 1700000000.75 would otherwise give 1700000001.
  EXPECT_EQ(decoded->created, 1700000000u);
  ASSERT_EQ(decoded->choices.size(), 2u);
  EXPECT_EQ(decoded->choices[0].index, 0u);
  // Neither choice sent an index, so each takes its position in the list.
  EXPECT_EQ(decoded->choices[1].index, 1u);
  const ToolCall& call = decoded->choices[0].message.tool_calls->at(0);
  EXPECT_EQ(call.type, "function");
  EXPECT_EQ(call.function.arguments,
            "{\"a\":\"x\xC3\xA9\",\"b\":[1],\"m\":[-1e400,0.10000000000000000001,1E2],"
            "\"n\":123456789012345678901234567890}");
  // The stop reason keeps its JSON kind, so a text stays a text and the token id 7 below stays a
  // number, both here and in the log.
  EXPECT_EQ(decoded->choices[0].stop_reason, JsonValue("\n"));
  EXPECT_EQ(decoded->choices[1].stop_reason, JsonValue(7));
  // No total was sent, so it is the sum 3 + 4.
  EXPECT_EQ(decoded->usage->total_tokens, 7u);
  const std::string logged = log_response_json(*decoded);
  EXPECT_NE(logged.find(R"("stop_reason":"\n")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("stop_reason":7)"), std::string::npos) << logged;
}

// Usage counters read as the openai package reads them where it keeps them whole numbers; anything else is
// absent (a total that is, the sum of the other two), and the answer stands. Whole answers and streamed chunks alike.
TEST(DecodeResponseValues, UsageCountersThatCannotBeReadAreAbsent) {
  using Counts = std::optional<std::array<std::optional<std::uint32_t>, 3>>;  // prompt, completion, total
  // Stands for two things in the table: inside the braces a single absent counter, on its own a
  // usage that is absent as a whole.
  constexpr std::nullopt_t none = std::nullopt;
  struct Case {
    const char* usage;
    // Only printed when a check fails, to show how the reading differs from the package; it is not
    // compared with anything.
    const char* openai;  // what the openai package gives: prompt, completion, total
    // Usage is absent as a whole when no counter can be read, as with -1, 1.5 and "12", and also
    // when a counter is repeated, even though the other one is fine. 4294967296 is one above the
    // largest 32-bit value, so that total is dropped and replaced by 5 + 7 = 12. The sum needs
    // both parts: with a null prompt count and a null total, the total stays absent. A bad
    // cached_tokens leaves the counters alone.
    Counts read;
  } cases[] = {
      {R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})", "5, 7, 12", {{5, 7, 12}}},
      {R"({"completion_tokens":7,"total_tokens":12})", "None, 7, 12", {{none, 7, 12}}},
      {R"({"prompt_tokens":3,"completion_tokens":2})", "3, 2, None", {{3, 2, 5}}},
      {R"({"prompt_tokens":null,"completion_tokens":7,"total_tokens":null})", "None, 7, None", {{none, 7, none}}},
      {R"({"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":"12"})", "-1, 1.5, '12'", none},
      {R"({"prompt_tokens":5.0,"completion_tokens":7e0,"total_tokens":4294967296})", "5.0, 7.0, 4294967296",
       {{5, 7, 12}}},
      {R"({"prompt_tokens":5,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":-1}})", "5, 7, None",
       {{5, 7, 12}}},
      {R"({"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":7})", "2, 7, None", none},
      {R"("n/a")", "'n/a'", none},
      {R"({})", "None, None, None", none},
  };
  for (const auto& c : cases) {
    auto whole = decode_response(std::string(R"({"choices":[],"usage":)") + c.usage + "}");
    auto chunk = decode_chunk(std::string(R"({"choices":[],"usage":)") + c.usage + "}");
    // Decoding must succeed even in the rows whose usage is unreadable; a bad usage may cost the
    // counters but not the answer.
    ASSERT_TRUE(whole.ok()) << c.usage << " -> " << whole.error().message;
    ASSERT_TRUE(chunk.ok()) << c.usage << " -> " << chunk.error().message;
    // The braced list compiles only because both decoders hand back the same usage type.
    for (const auto& usage : {whole->usage, chunk->usage}) {
      // Must stop the test on a mismatch, since the checks below dereference c.read and rely on it
      // being set whenever usage is.
      ASSERT_EQ(usage.has_value(), c.read.has_value()) << c.usage << " (openai: " << c.openai << ")";
      if (!usage) continue;
      EXPECT_EQ(usage->prompt_tokens, (*c.read)[0]) << c.usage << " (openai: " << c.openai << ")";
      EXPECT_EQ(usage->completion_tokens, (*c.read)[1]) << c.usage << " (openai: " << c.openai << ")";
      EXPECT_EQ(usage->total_tokens, (*c.read)[2]) << c.usage << " (openai: " << c.openai << ")";
    }
  }
}

// What the answer does not hang on is passed over, whatever kind the server sends, as the openai package
// passes it over: the answer, its tool call and what is kept for the log stand.
TEST(DecodeResponseValues, WhatTheAnswerDoesNotHangOnIsPassedOver) {
  auto decoded = decode_response(R"({"id":7,"object":["o"],"created":"1700000000","model":{"n":1},
      "system_fingerprint":1,"choices":[{"index":"0","message":{"role":null,"content":"hi","tool_calls":[
        {"id":"c1","type":5,"function":{"name":"f","arguments":"{}"},"provider_specific_fields":{}}]},
        "finish_reason":"stop","stop_reason":-1,"logprobs":[],"finish_details":{"type":"stop"},"token_ids":[1]},
      {"index":-1,"message":{"content":"two"},"stop_reason":1.5,"logprobs":{"content":[{"token":5}]}},
      {"index":2.5,"message":{"role":"assistant"},"stop_reason":true}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->id, "");
  EXPECT_EQ(decoded->object, "");
  EXPECT_EQ(decoded->model, "");
  // A creation time sent as text is not parsed, even when it holds only digits; it reads as 0.
  EXPECT_EQ(decoded->created, 0u);
  EXPECT_FALSE(decoded->system_fingerprint.has_value());
  ASSERT_EQ(decoded->choices.size(), 3u);
  const Choice& first = decoded->choices[0];
  EXPECT_EQ(first.index, 0u);
  // The role was null and falls back to assistant, just as the tool call's type, sent as 5, falls
  // back to function below.
  EXPECT_EQ(first.message.role, "assistant");
  EXPECT_EQ(first.message.content, "hi");
  EXPECT_EQ(first.message.tool_calls->at(0).type, "function");
  EXPECT_EQ(first.message.tool_calls->at(0).function.name, "f");
  EXPECT_EQ(first.stop_reason, JsonValue(-1));
  EXPECT_FALSE(first.logprobs.has_value());
  // An index of -1 does not fit, so the choice's position, 1, is used.
  EXPECT_EQ(decoded->choices[1].index, 1u);
  EXPECT_EQ(decoded->choices[1].message.content, "two");
  EXPECT_EQ(decoded->choices[1].stop_reason, JsonValue(1.5));
  // One token of the wrong kind drops the whole logprobs of this choice, while its content and
  // stop reason stay.
  EXPECT_FALSE(decoded->choices[1].logprobs.has_value());
  EXPECT_EQ(decoded->choices[2].index, 2u);
  // Numbers, negative and fractional ones included, are kept as stop reasons, but a boolean is
  // treated as if none had been sent.
  EXPECT_FALSE(decoded->choices[2].stop_reason.has_value());
  const std::string logged = log_response_json(*decoded);
  // The comma in the searched text marks the end of the number, so a longer one such as -1.0 would
  // not match.
  EXPECT_NE(logged.find(R"("stop_reason":-1,)"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("stop_reason":1.5,)"), std::string::npos) << logged;
}

// A failure names the member that failed, by its path from the answer's top.
TEST(DecodeResponseValues, FailuresNameTheMember) {
  // Messages are compared in full, so their wording is fixed here too. Indices in the path count
  // from zero, and a failure at the top has no path in front. Tool arguments may be an object, as
  // tested above, but not a list; that case also lacks a name, yet the error reported is the one
  // about arguments. A syntax error gives a position instead of a path: the cut-off body is 12
  // characters long, hence column 12.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {with_choice(R"({"message":{"role":"assistant","content":5}})"),
       "choices[0].message.content: invalid type: integer `5`, expected a string"},
      {with_choice(R"({"message":{"role":"assistant"}},{"text":"x"})"), "choices[1]: missing field `message`"},
      {with_choice(R"({"message":{"role":"assistant","tool_calls":[{"id":"c","function":{"arguments":[1]}}]}})"),
       "choices[0].message.tool_calls[0].function.arguments: invalid type: sequence, expected a string"},
      {with_choice(R"({"message":{"role":"assistant","reasoning_content":["r"]}})"),
       "choices[0].message.reasoning_content: invalid type: sequence, expected a string"},
      {with_choice(R"({"message":{"role":"assistant","tool_calls":[{"id":"c","function":{"name":5}}]}})"),
       "choices[0].message.tool_calls[0].function.name: invalid type: integer `5`, expected a string"},
      {with_choice(R"({"message":{"role":"assistant","tool_calls":[{"id":7,"function":{"name":"f"}}]}})"),
       "choices[0].message.tool_calls[0].id: invalid type: integer `7`, expected a string"},
      {R"({"id":"x"})", "missing field `choices`"},
      {R"({"choices":[)", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_response(c.body);
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error().message, c.message) << c.body;
  }
}

TEST(LogResponseJson, WritesEveryMemberInDeclaredOrder) {
  auto decoded = decode_response(with_choice(
      R"({"index":0,"message":{"role":"assistant","content":"hi","refusal":null},"finish_reason":"stop"})"));
  ASSERT_TRUE(decoded.ok());
  // Unlike request encoding, the log writes absent members as null. The refusal held in extra is
  // written straight into the message, after its named members, and not under a key of its own.
  EXPECT_EQ(log_response_json(*decoded),
            R"({"OpenAI":{"id":"x","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":null,"function_call":null,"reasoning_content":null,"refusal":null},"finish_reason":"stop","stop_reason":null,"logprobs":null}],"usage":null,"system_fingerprint":null,"nvext":null}})");

  auto with_usage = decode_response(
      R"({"id":"x","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":4}},"nvext":{"b":1,"a":2}})");
  ASSERT_TRUE(with_usage.ok());
  // The usage details show audio_tokens as null although only cached_tokens was sent, and the
  // free-form nvext has its keys sorted, a before b.
  EXPECT_EQ(log_response_json(*with_usage),
            R"({"OpenAI":{"id":"x","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{"audio_tokens":null,"cached_tokens":4}},"system_fingerprint":null,"nvext":{"a":2,"b":1}}})");

  // The members of extra are merged into the message, which only works for an object. With an
  // array there are no keys to merge, and the function must answer with its fixed failure text
  // instead of throwing or logging half a response.
  decoded->choices[0].message.extra = JsonValue::array();
  EXPECT_EQ(log_response_json(*decoded), "Failed to serialize response");
}

}  // namespace
}  // namespace tryx::llm
