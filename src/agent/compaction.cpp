// The digest of older messages and the rewrite of the conversation around it.
#include "agent/compaction.hpp"

#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/written_json_read.hpp"

namespace tryx::agent {
namespace {

constexpr const char* kCompactedNote = "Prior conversation history has been compacted.";

// One line of the digest: the message's text without any role name; a tool call as its name and arguments.
std::string digest_line(const llm::LlmMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, llm::AssistantToolCallMessage>) {
          return "Tool call " + m.name + ": " + compact_written_text(m.args);
        } else {
          return m.content;
        }
      },
      message);
}

// The first `limit` characters of UTF-8 text, never cutting inside a character.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == limit) return text.substr(0, i);
  }
  return text;
}

void record_summary(JsonValue& session_context, const std::string& summary) {
  if (session_context.is_object()) {
    session_context["compacted_summary"] = summary;
  } else if (session_context.is_null()) {
    session_context = JsonValue{{"compacted_summary", summary}};
  } else {
    JsonValue previous = std::move(session_context);
    session_context = JsonValue::object();
    session_context["compacted_summary"] = summary;
    session_context["previous_context"] = std::move(previous);
  }
}

// The index of the first kept message. Services refuse a tool result that does not follow the call with its id,
// so a cut between a call and one of its results moves to just before the call. A result belongs to the nearest
// earlier call with its id (services reuse ids such as "call_0" across turns); a result with no such call
// belongs to none and never moves the cut. Calls always come before their results, so a kept call keeps them.
std::size_t cut_index(const std::vector<llm::LlmMessage>& messages) {
  const std::size_t total = messages.size();
  std::size_t cut = total - kKeptMessages;
  // The index of the call of each result (total for none).
  std::unordered_map<std::string, std::size_t> last_call;
  std::vector<std::size_t> call_of(total, total);
  for (std::size_t i = 0; i < total; ++i) {
    if (const auto* call = std::get_if<llm::AssistantToolCallMessage>(&messages[i])) {
      last_call[call->tool_call_id] = i;
    } else if (const auto* result = std::get_if<llm::ToolResultMessage>(&messages[i])) {
      if (auto found = last_call.find(result->tool_call_id); found != last_call.end()) call_of[i] = found->second;
    }
  }
  for (std::size_t scanned = total; scanned > cut;) {
    // Every kept message from `scanned` on has been looked at; the ones between the cut and it are new.
    const std::size_t end = scanned;
    scanned = cut;
    for (std::size_t i = cut; i < end; ++i) {
      if (call_of[i] < cut) cut = call_of[i];
    }
  }
  return cut;
}

}  // namespace

void compact_context(llm::Context& context) {
  const std::size_t total = context.messages.size();
  if (total <= kKeptMessages) return;
  // With nothing older than a call the kept part needs, there is nothing to fold into a summary.
  const std::size_t older = cut_index(context.messages);
  if (older == 0) return;

  std::string digest;
  for (std::size_t i = 0; i < older; ++i) {
    if (i > 0) digest += '\n';
    digest += digest_line(context.messages[i]);
  }
  std::string summary = kCompactedNote;
  if (!digest.empty()) summary += " Summary: " + first_chars(digest, kSummaryChars);

  std::vector<llm::LlmMessage> compacted;
  compacted.reserve(total - older + 1);
  compacted.emplace_back(llm::SystemMessage{summary});
  compacted.insert(compacted.end(), std::make_move_iterator(context.messages.begin() + static_cast<std::ptrdiff_t>(older)),
                   std::make_move_iterator(context.messages.end()));
  record_summary(context.session_context, summary);
  context.replace_messages(std::move(compacted));
}

}  // namespace tryx::agent
