// Streamed chat-completion chunks and the extractor that picks them out of raw body text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
};

// Decodes one chunk by the same strict rules as a whole response.
Result<ChatCompletionChunk, DecodeError> decode_chunk(std::string_view text);

// Finds complete top-level JSON values in a stream of text by bracket matching outside strings and decodes
// each as a chunk; whatever does not decode (the [DONE] marker, framing) is dropped. One per stream,
// used by one task at a time.
class ChunkExtractor {
 public:
  // The chunks whose closing bracket arrived in this piece, in order; empty when none. Never fails.
  std::vector<ChatCompletionChunk> push(std::string_view piece);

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
