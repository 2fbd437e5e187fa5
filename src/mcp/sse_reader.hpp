// Reading a server-sent-events body as it arrives: the data of each event, its data lines joined, and the
// event id and reconnection time that a resumed stream needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tryx::mcp {

// One event-stream body being read: complete events come out as their joined data lines ("\n" between
// lines, as the event-stream format joins them).
class SseReader {
 public:
  // Feeds bytes; returns the data of every event that these bytes complete (events without data are left out).
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the body: the data of an event left open (no blank line after it), if any.
  std::optional<std::string> finish();
  // A new body continues this stream (a reconnection): what was left open is dropped, the last event id and
  // the reconnection time are kept.
  void continue_stream();

  // The id of the last event that ended ("id" field), if any and not empty.
  const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }
  // The reconnection time the server asked for ("retry" field), if any.
  std::optional<std::chrono::milliseconds> retry() const noexcept { return retry_; }

 private:
  void take_line(std::string_view line, std::vector<std::string>& events);
  std::string partial_;
  std::optional<std::string> data_;
  std::string id_buffer_;
  std::optional<std::string> last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace tryx::mcp
