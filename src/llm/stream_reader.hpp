// The reader of a streamed chat body: body pieces in, stream items out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/sse_reader.hpp"
#include "llm/chunk.hpp"
#include "llm/provider.hpp"

namespace tryx::llm {

// Turns body pieces into Reasoning, Text, ToolCall and Finish items and sends them into the stream.
//
// The body is read as server-sent events: each event's data (its data lines joined) is decoded on its own as
// a chunk; comments, other fields, events with empty data and JSON objects with neither choices nor an error
// (keep-alives) say nothing. Characters split across pieces are joined before decoding. A tool call streamed
// in fragments (id and name first, arguments later) is assembled and sent once, complete, as soon as a delta
// does not continue it: a fragment of another call (another index, another id, or a second named call without
// an index), a delta with text, the finish reason, the end marker or the end of the body.
//
// A choice's `message` is read as its delta when the delta says nothing (absent, empty, a role alone) and no
// delta of that choice (by index) has brought any of the answer before: some servers stream their answer as
// `message`. Once deltas have brought some, a `message` repeats the answer already read and is passed over.
//
// The stream ends with an error at an event that reports one ({"error": {...}}), at an event whose data does
// not decode as a chunk, or whose message is to be read and does not decode (the error names the member that
// failed and quotes the data, so nothing is lost unseen), and at an event that grows past `max_event_bytes`. A body that holds no chunk at all is not a
// stream: it ends with an error quoting its first bytes; one whose chunks never held a choice ends with the
// error "Stream error: " + kNoChoice.
//
// The end marker (an event whose data is [DONE], blanks around it allowed) ends the stream as the body's end does: nothing after it is
// read, and the consumer does not wait for the body to end. After the finish reason nothing more is sent, but
// the rest of the body (the usage chunk that servers send last) is still read, and the stream ends at the end
// marker or the body's end. Either way the body is then drained so that the connection can serve the next
// call, for at most 64 KiB and 5 seconds from the first of the two; past that the transfer is cut, which
// closes the connection (a server that holds it open after the marker). A consumer that drops the stream
// before the finish reason or the marker aborts the transfer. Runs on the HTTP client's event loop; never
// blocks: while the channel is full the transfer is held back.
class StreamReader final : public http::BodySink {
 public:
  // `aliases`: wire name -> registered name of the tools whose names were sent under an alias.
  StreamReader(LlmStreamSender sender, std::vector<std::pair<std::string, std::string>> aliases,
               std::size_t max_event_bytes);

  void attach(std::shared_ptr<http::BodyControl> control) override;
  bool full() override;
  bool piece(std::string_view bytes) override;
  void end(std::optional<std::string> failure) override;

 private:
  struct PendingCall {
    std::optional<std::uint32_t> index;
    bool legacy = false;  // a function_call delta
    std::string id;
    std::string name;
    std::string arguments;
  };

  bool handle_text(const std::string& text);
  void handle_event(const std::string& data);
  void end_at_marker();
  void complete();
  bool handle_chunk(const ChatCompletionChunk& chunk, const std::string& data);
  bool continues_pending(const ToolCallDelta& delta, bool first_in_delta) const;
  void add_tool_fragment(const ToolCallDelta& delta, bool first_in_delta);
  void add_function_fragment(const FunctionCallDelta& delta);
  bool flush_pending();
  bool send(LlmStreamEvent event);
  void fail_stream(LlmError error);

  LlmStreamSender sender_;
  std::vector<std::pair<std::string, std::string>> aliases_;
  std::size_t max_event_bytes_;
  std::shared_ptr<http::BodyControl> control_;
  http::SseReader events_;
  Utf8StreamDecoder utf8_;
  std::optional<PendingCall> pending_;
  std::vector<std::uint32_t> delta_content_;  // the choices (by index) whose deltas brought some of the answer
  std::string first_bytes_;     // the body's start, quoted when the body turns out not to be a stream
  bool saw_value_ = false;      // an event held a chunk or an error object
  bool saw_choice_ = false;     // a chunk held a choice
  bool done_ = false;           // nothing more is sent
  bool marker_seen_ = false;    // the end marker came: nothing more is read
  // The finish reason or the end marker came: the rest of the body is only drained.
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::size_t after_finish_ = 0;
};

// A new random version-4 UUID, hyphenated lower case.
std::string new_uuid_v4();

}  // namespace tryx::llm
