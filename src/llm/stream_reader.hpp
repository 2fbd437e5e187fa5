// The reader of a streamed chat body: body pieces in, stream items out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/chunk.hpp"
#include "http/client.hpp"
#include "llm/provider.hpp"
#include "common/utf8.hpp"

namespace tryx::llm {

// Turns body pieces into Reasoning, Text, ToolCall and Finish items and sends them into the stream.
// Characters split across pieces are joined before decoding. A tool call streamed in fragments (id and
// name first, arguments later) is assembled per tool-call index and sent once, complete, when the next
// call starts, at the finish reason or at the end of the body. The stream ends at the first finish
// reason; the little that usually follows it (a usage chunk, the end marker) is read and discarded so
// that the connection can serve the next call, up to a bound past which the transfer is aborted. A
// consumer that drops the stream aborts the transfer. Runs on the transfer's thread.
class StreamReader final : public http::BodySink {
 public:
  // `aliases`: wire name -> registered name of the tools whose names were sent under an alias.
  StreamReader(LlmStreamSender sender, std::vector<std::pair<std::string, std::string>> aliases);

  bool piece(std::string_view bytes) override;
  void end(std::optional<std::string> failure) override;
  // The consumer dropped the stream before its end.
  bool abandoned() const override;

 private:
  struct PendingCall {
    std::optional<std::uint32_t> index;
    bool legacy = false;  // a function_call delta
    std::string id;
    std::string name;
    std::string arguments;
  };

  bool handle_text(const std::string& text);
  bool handle_chunk(const ChatCompletionChunk& chunk);
  void add_tool_fragment(const ToolCallDelta& delta);
  void add_function_fragment(const FunctionCallDelta& delta);
  bool flush_pending();
  bool send(LlmStreamEvent event);

  LlmStreamSender sender_;
  std::vector<std::pair<std::string, std::string>> aliases_;
  ChunkExtractor extractor_;
  Utf8StreamDecoder utf8_;
  std::optional<PendingCall> pending_;
  bool done_ = false;
  bool finished_ = false;     // a finish reason arrived: the rest of the body is discarded
  std::size_t discarded_ = 0;
};

// A new random version-4 UUID, hyphenated lower case.
std::string new_uuid_v4();

// The tool-call arguments text as one JSON value (nesting below 128 levels), or null.
JsonValue parse_tool_arguments(std::string_view text);

}  // namespace tryx::llm
