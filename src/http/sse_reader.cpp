// The event-stream reader: lines ended by "\n", "\r\n" or "\r"; "data" fields joined; "id" and "retry"
// kept; comments and other fields passed over; one event's size bounded.
#include "http/sse_reader.hpp"

#include <algorithm>
#include <utility>

namespace tryx::http {

std::vector<std::string> SseReader::feed(std::string_view bytes) {
  std::vector<std::string> events;
  if (too_large_) return events;
  partial_.append(bytes);
  std::size_t start = 0;
  while (!too_large_) {
    // The bytes held over from earlier calls hold no line end: a long line is searched once, not per piece.
    std::size_t end = partial_.find_first_of("\r\n", std::max(start, searched_));
    if (end == std::string::npos) break;
    // "\r\n" is one line end; a "\r" that ends the bytes so far may still be followed by "\n".
    if (partial_[end] == '\r' && end + 1 == partial_.size()) break;
    take_line(std::string_view(partial_).substr(start, end - start), events);
    start = end + ((partial_[end] == '\r' && partial_[end + 1] == '\n') ? 2 : 1);
  }
  partial_.erase(0, start);
  searched_ = partial_.empty() || partial_.back() != '\r' ? partial_.size() : partial_.size() - 1;
  if (held_bytes() > max_event_bytes_) too_large_ = true;
  if (too_large_) {
    partial_.clear();
    searched_ = 0;
    data_.reset();
  }
  return events;
}

std::optional<std::string> SseReader::finish() {
  std::vector<std::string> events;
  if (!partial_.empty() && !too_large_) {
    std::string last = std::exchange(partial_, {});
    searched_ = 0;
    if (last.back() == '\r') last.pop_back();
    take_line(last, events);
  }
  if (!events.empty()) return events.back();
  return std::exchange(data_, std::nullopt);
}

void SseReader::continue_stream() {
  partial_.clear();
  searched_ = 0;
  data_.reset();
  too_large_ = false;
}

void SseReader::take_line(std::string_view line, std::vector<std::string>& events) {
  if (line.empty()) {
    // The id counts once its event has ended, also for an event without data (a server's priming event).
    last_event_id_ = id_buffer_.empty() ? std::nullopt : std::optional<std::string>(id_buffer_);
    if (data_) events.push_back(std::exchange(data_, std::nullopt).value());
    return;
  }
  if (line.front() == ':') return;  // a comment
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_buffer_ = std::string(value);
    return;
  }
  if (field == "retry") {
    if (!value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
    return;
  }
  if (field != "data") return;  // the event type says nothing about the message
  if (data_) {
    *data_ += '\n';
    *data_ += value;
  } else {
    data_ = std::string(value);
  }
  if (data_->size() > max_event_bytes_) too_large_ = true;
}

}  // namespace tryx::http
