// Reading a server-sent-events body as it arrives: the data of each event, its data lines joined.
#pragma once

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

 private:
  void take_line(std::string_view line, std::vector<std::string>& events);
  std::string partial_;
  std::optional<std::string> data_;
};

}  // namespace tryx::mcp
