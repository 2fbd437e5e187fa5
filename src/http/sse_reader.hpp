// Reading a server-sent-events body as it arrives: the data of each event, its data lines joined, and the
// event id and reconnection time that a resumed stream needs. Streamed chat completions and MCP's event
// streams are both read with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tryx::http {

// One event-stream body being read: events end at a blank line (lines end with "\n", "\r\n" or "\r"), and
// complete events come out as their data lines joined with "\n", as the event-stream format joins them.
// Comments and fields other than "data", "id" and "retry" are passed over. Used by one task at a time.
class SseReader {
 public:
  // `max_event_bytes` bounds what one event may hold while it is read (its data and its unfinished line);
  // the stream as a whole is not bounded.
  explicit SseReader(std::size_t max_event_bytes = std::numeric_limits<std::size_t>::max())
      : max_event_bytes_(max_event_bytes) {}

  // Feeds bytes; returns the data of every event that these bytes complete (events without data are left out).
  // Once an event has grown past the bound, too_large() holds and nothing more is read.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the body: the data of an event left open (no blank line after it), if any.
  std::optional<std::string> finish();
  // A new body continues this stream (a reconnection): what was left open is dropped, the last event id and
  // the reconnection time are kept.
  void continue_stream();

  // An event grew past `max_event_bytes`.
  bool too_large() const noexcept { return too_large_; }
  std::size_t max_event_bytes() const noexcept { return max_event_bytes_; }
  // The id of the last event that ended ("id" field), if any and not empty.
  const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }
  // The reconnection time the server asked for ("retry" field), if any.
  std::optional<std::chrono::milliseconds> retry() const noexcept { return retry_; }

 private:
  void take_line(std::string_view line, std::vector<std::string>& events);
  std::size_t held_bytes() const noexcept { return partial_.size() + (data_ ? data_->size() : 0); }

  std::size_t max_event_bytes_;
  bool too_large_ = false;
  std::string partial_;     // the unfinished line
  std::size_t searched_ = 0;  // the bytes of partial_ known to hold no line end
  std::optional<std::string> data_;
  std::string id_buffer_;
  std::optional<std::string> last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace tryx::http
