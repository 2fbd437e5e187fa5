// The chunk extractor: bracket matching over raw stream text, each byte scanned once.
#include "llm/chunk.hpp"

namespace tryx::llm {

std::vector<StreamValue> ChunkExtractor::push(std::string_view piece) {
  // Drop the text before the outermost open bracket (all of it when nothing is open).
  if (open_brackets_.empty()) {
    consumed_ += buffer_.size();
    buffer_.clear();
    scanned_ = 0;
  } else {
    std::size_t m = open_brackets_.front().second;  // outermost opens first, so it has the smallest index
    if (m > 0) {
      buffer_.erase(0, m);
      consumed_ += m;
      for (auto& open : open_brackets_) open.second -= m;
      scanned_ = scanned_ > m ? scanned_ - m : 0;
    }
  }
  buffer_.append(piece);

  std::vector<Span> spans;
  for (std::size_t i = scanned_; i < buffer_.size(); ++i) {
    char c = buffer_[i];
    if (escaped_) {
      escaped_ = false;
      continue;
    }
    switch (c) {
      case '"': in_string_ = !in_string_; break;
      case '\\':
        if (in_string_) escaped_ = true;
        break;
      case '{':
      case '[':
        if (!in_string_) open_brackets_.emplace_back(c, i);
        break;
      case '}':
      case ']': {
        if (in_string_ || open_brackets_.empty()) break;
        char partner = c == '}' ? '{' : '[';
        if (open_brackets_.back().first != partner) break;
        std::size_t depth = open_brackets_.size();
        std::size_t start = open_brackets_.back().second;
        open_brackets_.pop_back();
        spans.push_back(Span{consumed_ + start, consumed_ + i + 1, depth});
        break;
      }
      default: break;
    }
  }
  scanned_ = buffer_.size();

  std::vector<StreamValue> values;
  for (const auto& span : spans) {
    if (span.depth != 1) continue;
    std::string_view text(buffer_.data() + (span.start - consumed_), span.end - span.start);
    if (auto chunk = decode_chunk(text)) {
      values.emplace_back(std::move(*chunk));
    } else if (auto error = decode_stream_error(text)) {
      values.emplace_back(std::move(*error));
    }
  }
  return values;
}

}  // namespace tryx::llm
