// A light scan of TOML text for its nesting depth: keys, table headers and brackets, outside strings and comments.
#include "config/toml_nesting.hpp"

#include <vector>

namespace tryx::config {
namespace {

// An array or inline table that is open at the current place, with the extra levels that the dotted key
// of its current member adds (inline tables only).
struct OpenBracket {
  bool inline_table = false;
  std::size_t key_dots = 0;
};

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<TextPosition> run() {
    for (i_ = 0; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '\n') {
        new_line(i_);
        if (open_.empty()) start_statement();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const bool statement_start = at_statement_start_;
      at_statement_start_ = false;
      switch (c) {
        case '#': skip_comment(); break;
        case '"':
        case '\'': skip_string(c); break;
        case '[':
          if (statement_start && open_.empty()) {
            if (!read_header()) return where_;
          } else if (!open(false)) {
            return where_;
          }
          break;
        case '{':
          if (!open(true)) return where_;
          break;
        case ']':
        case '}':
          if (!open_.empty()) open_.pop_back();
          in_key_ = false;
          break;
        case ',':
          if (!open_.empty() && open_.back().inline_table) {
            open_.back().key_dots = 0;
            in_key_ = true;
          }
          break;
        case '=': in_key_ = false; break;
        case '.':
          if (in_key_) {
            ++(open_.empty() ? statement_dots_ : open_.back().key_dots);
            if (too_deep()) return where_;
          }
          break;
        default: break;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t depth() const {
    std::size_t depth = 1 + header_levels_ + statement_dots_ + open_.size();
    for (const OpenBracket& bracket : open_) depth += bracket.key_dots;
    return depth;
  }

  // True (and the place kept) when the depth at the current character is past the limit.
  bool too_deep() {
    if (depth() <= limit_) return false;
    where_ = TextPosition{line_, i_ - line_start_ + 1};
    return true;
  }

  void new_line(std::size_t at) {
    ++line_;
    line_start_ = at + 1;
  }

  void start_statement() {
    at_statement_start_ = true;
    in_key_ = true;
    statement_dots_ = 0;
  }

  bool open(bool inline_table) {
    open_.push_back(OpenBracket{inline_table, 0});
    in_key_ = inline_table;
    return !too_deep();
  }

  void skip_comment() {
    while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
  }

  // Leaves i_ on the string's last character. Basic strings (") take backslash escapes, literal ones (')
  // none; the tripled forms span lines.
  void skip_string(char quote) {
    const bool basic = quote == '"';
    const bool multi_line = text_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''");
    i_ += multi_line ? 3 : 1;
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (basic && c == '\\') {
        ++i_;
        if (i_ < text_.size() && text_[i_] == '\n') new_line(i_);
        continue;
      }
      if (c == '\n') {
        new_line(i_);
        if (!multi_line) return;  // an unclosed string; the reader reports it
        continue;
      }
      if (c != quote) continue;
      if (!multi_line) return;
      if (text_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
        // Up to two quotes of the content may stand right before the closing three.
        std::size_t end = i_ + 2;
        while (end + 1 < text_.size() && text_[end + 1] == quote && end + 1 < i_ + 5) ++end;
        i_ = end;
        return;
      }
    }
  }

  // A table header "[a.b]" or "[[a.b]]": its components, plus one for the array of an array of tables.
  bool read_header() {
    const bool array_of_tables = i_ + 1 < text_.size() && text_[i_ + 1] == '[';
    header_levels_ = array_of_tables ? 2 : 1;
    statement_dots_ = 0;
    if (array_of_tables) ++i_;
    for (++i_; i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n'; ++i_) {
      const char c = text_[i_];
      if (c == '"' || c == '\'') {
        skip_string(c);
      } else if (c == '.') {
        ++header_levels_;
        if (too_deep()) return false;
      }
    }
    if (too_deep()) return false;
    // The rest of the header's line holds its closing brackets and perhaps a comment.
    in_key_ = false;
    if (i_ < text_.size() && text_[i_] == '\n') --i_;
    return true;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  bool at_statement_start_ = true;
  bool in_key_ = true;
  std::size_t header_levels_ = 0;
  std::size_t statement_dots_ = 0;
  std::vector<OpenBracket> open_;
  TextPosition where_;
};

}  // namespace

std::optional<TextPosition> toml_too_deep_at(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).run();
}

}  // namespace tryx::config
