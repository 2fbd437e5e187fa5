// Streamed chat-completion chunks and the errors a stream may report, each decoded from one event's data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/wire.hpp"

namespace tryx::llm {

struct FunctionCallDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<FunctionCallDelta> function;
};

struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
  std::optional<FunctionCallDelta> function_call;
  std::optional<std::string> reasoning_content;
};

struct ChunkChoice {
  std::uint32_t index = 0;
  Delta delta;
  std::optional<std::string> finish_reason;
  std::optional<LogProbs> logprobs;
  // The choice's `message` (not null), read as a delta, or why it does not read. Some servers stream their
  // answer there in place of the delta, others repeat the whole answer there once it has streamed; which of
  // the two it is depends on what came before, so the stream reader decides whether to read it.
  std::optional<Result<Delta, DecodeError>> message;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;
  // A "usage" member (servers send one in a last chunk), read as a whole answer's is.
  std::optional<Usage> usage;
};

// An error the service reported inside a stream: a top-level object with an "error" member.
struct StreamErrorObject {
  std::string message;                // the error's "message", or its whole value as JSON text
  std::optional<std::string> type;    // "type" when given as a text
  std::optional<std::string> code;    // "code" as given (a number or a text), when present
  std::optional<int> status;          // the code when it reads as an HTTP status (100 to 599)
};

// Decodes one chunk by the rules of a whole response: what the answer does not hang on is passed over when it
// is absent, null or of another kind (id, object, model, created, usage, a choice's index and logprobs, a
// delta's role, a tool call's type, and every member of another name); what the answer is made of fails,
// naming the member (a delta's content or reasoning, a tool call's index, id, name or arguments, a finish
// reason). A choice without delta (or with null) has an empty one; when it has no message either but carries
// its answer as a text of its own (a completion's `text`, or `content`, not empty), it fails
// ("choices[0].delta: missing, while the choice carries `text`"), as passing over it would lose the answer.
// Without choices (or with null) the chunk has none, so a keep-alive object such as {"type":"ping"} decodes
// as a chunk that says nothing.
Result<ChatCompletionChunk, DecodeError> decode_chunk(std::string_view text);
// Reads a top-level object with an "error" member; nullopt for anything else.
std::optional<StreamErrorObject> decode_stream_error(std::string_view text);

// One event's data, read once: an error the service reported (an object with a non-null "error" member),
// else a chunk, else why it is neither.
using StreamData = std::variant<ChatCompletionChunk, StreamErrorObject, DecodeError>;
StreamData decode_stream_data(std::string_view data);

}  // namespace tryx::llm
