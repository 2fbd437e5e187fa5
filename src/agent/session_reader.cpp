// Reading a session document into a context, with error texts that say what was wrong and where.
//
// Two passes: the shared JSON reader checks the syntax of the whole text first (its errors carry its own
// messages and positions), then a walker over the now well-formed text reads the records field by field and
// keeps the byte offset, so that a record error names the line and column where reading stopped. A tool call's
// arguments are read through the ordered tree, which keeps their numbers as written; the syntax check lets
// through the numbers beyond a double's range that only that tree reads, and the walker refuses them elsewhere.
// An integer in the arguments with more digits than Python reads is refused where it stands.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "agent/session_file.hpp"
#include "common/json_tree.hpp"
#include "common/python_int_limit.hpp"
#include "common/record_fields.hpp"
#include "common/written_json_read.hpp"

namespace tryx::agent {
namespace {

// The message variants by their names in the file, in the order of LlmMessage's alternatives.
constexpr const auto& kVariantNames = llm::kMessageKindNames;

// A record error and the number of bytes read when it was found.
struct Stop {
  std::string message;
  std::size_t consumed;
};

std::string expected_variants() {
  std::string text = "one of ";
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::string("`") + kVariantNames[i] + "`";
  }
  return text;
}

// One record's shape: its name in messages and its member names in declared order.
struct RecordShape {
  const char* name;  // "AgentSession", "variant LlmMessage::User", ...
  std::vector<const char*> keys;
};

class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  llm::Context read_session() {
    llm::Context context;
    static const RecordShape kSession{"AgentSession", {"messages", "context", "metadata"}};
    read_record(kSession, [&](std::size_t field) {
      switch (field) {
        case 0: context.messages = read_messages(); break;
        case 1: context.session_context = read_any(); break;
        default: read_metadata(context); break;
      }
    });
    return context;
  }

 private:
  // ---- scanning the well-formed text ----

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  std::size_t string_end(std::size_t start) const {
    std::size_t i = start + 1;
    while (text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return i + 1;
  }

  // End offset of the value that starts at `start`.
  std::size_t value_end(std::size_t start) const {
    const char first = text_[start];
    if (first == '"') return string_end(start);
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      std::size_t i = start;
      while (true) {
        const char c = text_[i];
        if (c == '"') {
          i = string_end(i);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
      }
    }
    std::size_t i = start;
    while (i < text_.size() && std::string_view(",]} \t\n\r").find(text_[i]) == std::string_view::npos) ++i;
    return i;
  }

  // The value starting here, read by the shared reader. It is well-formed, so only a number beyond a double's
  // range fails it, refused with the reader's message at the number.
  JsonValue slice_value(std::size_t start, std::size_t end) const {
    const std::string_view slice = text_.substr(start, end - start);
    auto parsed = parse_json(slice);
    if (!parsed) throw Stop{parsed.error().message, start + offset_of(slice, parsed.error())};
    return std::move(parsed).value();
  }

  // The byte offset in `text` of an error's line and column.
  static std::size_t offset_of(std::string_view text, const JsonError& error) {
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < error.line; ++line) line_start = text.find('\n', line_start) + 1;
    return line_start + error.column;
  }

  // How an unexpected value is named in messages: `string "x"`, "integer `5`", "map", ...; numbers and
  // booleans as they are written.
  std::string unexpected(std::size_t start, std::size_t end) const {
    const std::string_view lexeme = text_.substr(start, end - start);
    switch (text_[start]) {
      case '"': return found_shown(FoundKind::string, slice_value(start, end).get<std::string>());
      case '{': return std::string(found_name(FoundKind::map));
      case '[': return std::string(found_name(FoundKind::sequence));
      case 'n': return std::string(found_name(FoundKind::null));
      case 't':
      case 'f': return found_shown(FoundKind::boolean, lexeme);
      default: break;
    }
    const bool floating = slice_value(start, end).is_number_float();
    return found_shown(floating ? FoundKind::floating : FoundKind::integer, lexeme);
  }

  // Where reading stops at an unexpected value: after a scalar, at the opening bracket of a container.
  std::size_t stop_after(std::size_t start, std::size_t end) const {
    return text_[start] == '{' || text_[start] == '[' ? start + 1 : end;
  }

  [[noreturn]] void invalid_type(const std::string& expected) const {
    const std::size_t end = value_end(pos_);
    throw Stop{tryx::invalid_type(unexpected(pos_, end), expected), stop_after(pos_, end)};
  }

  // ---- typed reading ----

  JsonValue read_any() {
    skip_space();
    const std::size_t start = pos_;
    pos_ = value_end(start);
    return slice_value(start, pos_);
  }

  // Any value, with its compact text, numbers as written. An integer too long for Python to read is refused: it
  // would fail every later look at the conversation from Python.
  WrittenJson read_written() {
    skip_space();
    const std::size_t start = pos_;
    pos_ = value_end(start);
    const std::string_view written = text_.substr(start, pos_ - start);
    if (const std::size_t at = integer_too_long_for_python_at(written); at != std::string_view::npos) {
      const std::size_t end = std::min(written.find_first_not_of("0123456789-", at), written.size());
      throw Stop{integer_too_long_for_python_text(written.substr(at, end - at)), start + end};
    }
    auto tree = parse_json_tree(written);
    if (!tree) return slice_value(start, pos_);
    return written_from_tree(tree->to_value(), *tree);
  }

  std::string read_string() {
    if (peek() != '"') invalid_type("a string");
    const std::size_t start = pos_;
    pos_ = string_end(start);
    return slice_value(start, pos_).get<std::string>();
  }

  std::uint64_t read_u64() {
    skip_space();
    const std::size_t start = pos_;
    const std::size_t end = value_end(start);
    const JsonValue value = slice_value(start, end);
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() == 0)) {
      pos_ = end;
      return value.get<std::uint64_t>();  // "-0" is zero too
    }
    if (value.is_number_integer() || (value.is_number_float() && text_.find_first_of(".eE", start) >= end)) {
      // A negative integer, or one beyond 64 bits.
      throw Stop{tryx::invalid_value(found_shown(FoundKind::integer, text_.substr(start, end - start)), "u64"), end};
    }
    invalid_type("u64");
  }

  // Reads a record given as an object (members in any order, others skipped) or as an array of its values
  // in declared order; every member is required.
  template <class OnField>
  void read_record(const RecordShape& shape, OnField&& on_field) {
    RecordFields fields(shape.name, shape.keys);
    const std::size_t count = fields.size();
    const char open = peek();
    if (open == '{') {
      ++pos_;
      if (peek() == '}') {
        ++pos_;
      } else {
        while (true) {
          skip_space();
          const std::size_t key_start = pos_;
          pos_ = string_end(key_start);
          const std::string key = slice_value(key_start, pos_).get<std::string>();
          const std::size_t field = fields.index_of(key);
          if (field < count) {
            if (auto twice = fields.mark(field)) throw Stop{std::move(*twice), pos_};
          }
          peek();
          ++pos_;  // the colon
          if (field < count) {
            on_field(field);
          } else {
            skip_space();
            pos_ = value_end(pos_);
          }
          const char next = peek();
          ++pos_;
          if (next == '}') break;
        }
      }
      if (auto missing = fields.first_missing()) throw Stop{std::move(*missing), pos_};
      return;
    }
    if (open == '[') {
      ++pos_;
      std::size_t given = 0;
      if (peek() == ']') {
        ++pos_;
      } else {
        while (true) {
          on_field(given++);
          const char next = peek();
          ++pos_;
          if (next == ']') break;
          if (given == count) {
            skip_space();
            throw Stop{"trailing characters", pos_ + 1};
          }
        }
      }
      if (given < count) throw Stop{fields.invalid_array_length(given), pos_};
      return;
    }
    invalid_type(std::string("struct ") + shape.name);
  }

  void read_metadata(llm::Context& context) {
    static const RecordShape kMetadata{"SessionMetadata", {"created_at", "updated_at", "message_count"}};
    read_record(kMetadata, [&](std::size_t field) {
      const std::uint64_t value = read_u64();
      if (field == 0) context.created_at = value;
      if (field == 1) context.updated_at = value;
      if (field == 2) context.message_count = value;
    });
  }

  std::vector<llm::LlmMessage> read_messages() {
    if (peek() != '[') invalid_type("a sequence");
    ++pos_;
    std::vector<llm::LlmMessage> messages;
    if (peek() == ']') {
      ++pos_;
      return messages;
    }
    while (true) {
      messages.push_back(read_message());
      const char next = peek();
      ++pos_;
      if (next == ']') return messages;
    }
  }

  // A variant name read at the current string; unknown names are refused.
  std::size_t read_variant_name() {
    const std::size_t start = pos_;
    pos_ = string_end(start);
    const std::string name = slice_value(start, pos_).get<std::string>();
    for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
      if (name == kVariantNames[i]) return i;
    }
    throw Stop{"unknown variant `" + name + "`, expected " + expected_variants(), pos_};
  }

  llm::LlmMessage read_message() {
    const char open = peek();
    if (open == '"') {
      read_variant_name();
      throw Stop{tryx::invalid_type("unit variant", "struct variant"), pos_};
    }
    if (open != '{') invalid_type("enum LlmMessage");
    ++pos_;
    if (peek() != '"') throw Stop{"missing variant, expected " + expected_variants(), pos_ + 1};
    const std::size_t variant = read_variant_name();
    peek();
    ++pos_;  // the colon
    llm::LlmMessage message = read_fields(variant);
    if (peek() != '}') throw Stop{"expected `}` after the fields of the message's only variant", pos_ + 1};
    ++pos_;
    return message;
  }

  llm::LlmMessage read_fields(std::size_t variant) {
    switch (variant) {
      case 0:
      case 1:
      case 2: {
        static const std::array<RecordShape, 3> kShapes = {RecordShape{"variant LlmMessage::System", {"content"}},
                                                           RecordShape{"variant LlmMessage::User", {"content"}},
                                                           RecordShape{"variant LlmMessage::Assistant", {"content"}}};
        std::string content;
        read_record(kShapes[variant], [&](std::size_t) { content = read_string(); });
        if (variant == 0) return llm::SystemMessage{std::move(content)};
        if (variant == 1) return llm::UserMessage{std::move(content)};
        return llm::AssistantMessage{std::move(content)};
      }
      case 3: {
        static const RecordShape kShape{"variant LlmMessage::AssistantToolCall", {"tool_call_id", "name", "args"}};
        llm::AssistantToolCallMessage call;
        read_record(kShape, [&](std::size_t field) {
          if (field == 0) call.tool_call_id = read_string();
          if (field == 1) call.name = read_string();
          if (field == 2) call.args = read_written();
        });
        return call;
      }
      default: {
        static const RecordShape kShape{"variant LlmMessage::ToolResult", {"tool_call_id", "content"}};
        llm::ToolResultMessage result;
        read_record(kShape, [&](std::size_t field) {
          if (field == 0) result.tool_call_id = read_string();
          if (field == 1) result.content = read_string();
        });
        return result;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<llm::Context, std::string> parse_session_document(std::string_view text) {
  // Both readers are held to one depth, which a save checks before it writes.
  if (auto syntax = parse_json(text, kSessionFileMaxDepth);
      !syntax && !parse_json_tree(text, nullptr, kSessionFileMaxDepth)) {
    return fail(syntax.error().display());
  }
  try {
    llm::Context context = Walker(text).read_session();
    // The count always describes the messages actually read, whatever the file claimed.
    context.message_count = context.messages.size();
    return context;
  } catch (const Stop& stop) {
    // "<message> at line L column C", the column counting the bytes read on that line.
    return fail(json_error_at(stop.message, text, stop.consumed).display());
  }
}

}  // namespace tryx::agent
