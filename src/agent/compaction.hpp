// Compaction of a long conversation: the latest messages stay, everything older becomes one summary message.
#pragma once

#include <cstddef>

#include "llm/message.hpp"

namespace tryx::agent {

// Messages that compaction keeps as they are, at least; more when the cut would part a tool call from a result.
inline constexpr std::size_t kKeptMessages = 12;
// Characters (Unicode scalar values) of the older messages' digest that the summary carries.
inline constexpr std::size_t kSummaryChars = 4000;

// Does nothing with 12 messages or fewer. Otherwise replaces the older messages by one System message
// "Prior conversation history has been compacted. Summary: " + the first 4000 characters of their digest
// (one line per message: its text, or "Tool call <name>: <compact args>", numbers as written), records the
// same text as "compacted_summary" in the session context (an object keeps its other members; null becomes an
// object; any other value moves to "previous_context"), and restamps the context. The kept part is the last 12
// messages, moved earlier as far as needed so that no kept tool result loses its call (the nearest earlier
// AssistantToolCall with its id) and no kept call loses a result: 13 messages when no pair straddles the
// cut, more when one does; when the cut would reach the first message nothing changes.
void compact_context(llm::Context& context);

}  // namespace tryx::agent
