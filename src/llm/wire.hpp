// The OpenAI-compatible chat-completion records: request bodies (written) and whole responses (read, and
// written again for the log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"

namespace tryx::llm {

// The three request shapes; they differ only in "top_p"/"top_k" and in how "stream" is written.
enum class Vendor { OpenAi, OpenRouter, Nvidia };

// ---- request side (written only) ----

struct ChatRequestFunction {
  std::string name;
  std::string arguments;  // the arguments as JSON text (as the model wrote them), not an embedded object
};

struct ChatRequestToolCall {
  std::string id;
  std::string type;  // "function"
  ChatRequestFunction function;
};

struct ChatRequestMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ChatRequestToolCall>> tool_calls;
};

// One body record for the three vendors; `vendor` selects the written shape:
// openai/nvidia write "stream" only when set, openrouter always (false when unset);
// only nvidia writes "top_p" and "top_k".
struct ChatCompletionRequest {
  Vendor vendor = Vendor::OpenAi;
  std::string model;
  std::vector<ChatRequestMessage> messages;
  std::optional<std::vector<WrittenJson>> tools;  // each {"function":{...},"type":"function"}, numbers as written
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
};

// Compact JSON text of the body, members in the vendor's order. Never fails.
std::string encode_request(const ChatCompletionRequest& request);

// ---- response side ----

struct FunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // JSON text as the service sent it, not parsed
};

struct ToolCall {
  std::string id;
  std::string type;  // "function" when the service left it out
  FunctionCall function;
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<FunctionCall> function_call;
  std::optional<std::string> reasoning_content;
  JsonValue extra = JsonValue::object();  // every other member of the message object, by key
};

struct LogProbContent {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct LogProbs {
  std::optional<std::vector<LogProbContent>> content;
};

struct Choice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::optional<std::string> finish_reason;
  std::optional<JsonValue> stop_reason;  // vLLM's: the stop text that matched (a string) or the token id (a number)
  std::optional<LogProbs> logprobs;
};

struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cached_tokens;
};

// Each counter is absent when the service left it out or sent one that is not a whole number within range.
struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<PromptTokensDetails> prompt_tokens_details;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> system_fingerprint;
  std::optional<JsonValue> nvext;  // any JSON value; a JSON null is absent
};

// A decoding failure: the path of the member that failed, then what was wrong with it
// ("choices[0].message: missing field `role`", "usage.prompt_tokens: invalid type: ..."), or the reader's
// message with its position when the text is not JSON.
struct DecodeError {
  std::string message;
};

// Decodes a whole response body: one JSON value with surrounding whitespace only, nesting below 128 levels,
// no repeated known member, records also accepted in array form. As the openai package reads answers, what
// the answer itself does not hang on is passed over when it is absent, null or of another kind: id, object
// and model read as empty, created as 0 (a fraction is cut off), a choice's index as its position, a
// message's role as "assistant", a tool call's type as "function", stop_reason as absent unless it is a text
// or a number, logprobs, system_fingerprint and usage (and each usage counter on its own) as absent; usage
// without total_tokens counts the sum of the other two. Arguments given as an object are its compact text
// (numbers as written). What the answer is made of fails, naming the member, when it cannot be read: the
// choices, a message, its content or reasoning, a tool call's id, function, name or arguments, a finish
// reason of another kind.
Result<ChatCompletionResponse, DecodeError> decode_response(std::string_view body);

// Why an answer without any choice ("choices": [], or a stream whose chunks held none) cannot go on a run:
// the runs end with it rather than ask again.
inline constexpr std::string_view kNoChoice = "the service's answer held no choice";

// How much of an answer's body, or of a streamed event, an error that it does not decode (or is not a stream)
// quotes.
inline constexpr std::size_t kQuotedBytes = 200;

// The text logged after "Resp: ": {"OpenAI":{...every member in declared order, absent ones as null...}},
// or "Failed to serialize response" when a message's extra holds neither an object nor null.
std::string log_response_json(const ChatCompletionResponse& response);

}  // namespace tryx::llm
