// Streamed chat-completion chunks and the extractor that picks them out of raw body text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
};

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;
  // A "usage" member that reads as a Usage record (servers send one in a last chunk); not a field of the
  // record's table, so a malformed one is ignored rather than failing the chunk.
  std::optional<Usage> usage;
};

// An error the service reported inside a stream: a top-level object with an "error" member.
struct StreamErrorObject {
  std::string message;                // the error's "message", or its whole value as JSON text
  std::optional<std::string> type;    // "type" when given as a text
  std::optional<std::string> code;    // "code" as given (a number or a text), when present
  std::optional<int> status;          // the code when it reads as an HTTP status (100 to 599)
};

using StreamValue = std::variant<ChatCompletionChunk, StreamErrorObject>;

// Decodes one chunk by the same strict rules as a whole response.
Result<ChatCompletionChunk, DecodeError> decode_chunk(std::string_view text);
// Reads a top-level object with an "error" member; nullopt for anything else.
std::optional<StreamErrorObject> decode_stream_error(std::string_view text);

// Finds complete top-level JSON values in a stream of text by bracket matching outside strings and decodes
// each as a chunk or a reported error; whatever decodes as neither (the [DONE] marker, framing) is dropped.
// One per stream, used by one task at a time.
class ChunkExtractor {
 public:
  // The values whose closing bracket arrived in this piece, in order; empty when none. Never fails.
  std::vector<StreamValue> push(std::string_view piece);
  // Bytes held for a value still open (from its first bracket on); 0 when none is open.
  std::size_t open_value_bytes() const noexcept {
    return open_brackets_.empty() ? 0 : buffer_.size() - open_brackets_.front().second;
  }

 private:
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t depth;
  };
  std::string buffer_;
  std::uint64_t consumed_ = 0;
  std::vector<std::pair<char, std::size_t>> open_brackets_;
  std::size_t scanned_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace tryx::llm
