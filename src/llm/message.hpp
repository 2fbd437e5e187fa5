// The conversation an agent keeps with the model: the five message kinds and the context that holds them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/written_json.hpp"

namespace tryx::llm {

struct SystemMessage {
  std::string content;
};
struct UserMessage {
  std::string content;
};
struct AssistantMessage {
  std::string content;
};
// One tool call the model asked for; the engine appends it followed by the ToolResultMessage with the same id.
// The arguments keep the text the model wrote them as, which is what the model is sent back.
struct AssistantToolCallMessage {
  std::string tool_call_id;
  std::string name;
  WrittenJson args;
};
struct ToolResultMessage {
  std::string tool_call_id;
  std::string content;
};

// Variant index is the message kind: 0 System, 1 User, 2 Assistant, 3 AssistantToolCall, 4 ToolResult.
using LlmMessage =
    std::variant<SystemMessage, UserMessage, AssistantMessage, AssistantToolCallMessage, ToolResultMessage>;

// Variant names in index order.
inline constexpr std::array<const char*, std::variant_size_v<LlmMessage>> kMessageKindNames = {
    "System", "User", "Assistant", "AssistantToolCall", "ToolResult"};
const char* message_kind_name(const LlmMessage& message) noexcept;

// Whole seconds since the Unix epoch, read afresh at each call (0 when the clock reads before the epoch).
std::uint64_t now_secs() noexcept;

// The conversation with its bookkeeping; a plain value with no lock of its own (the agent guards it).
// After every operation below message_count equals messages.size().
struct Context {
  std::vector<LlmMessage> messages;
  JsonValue session_context;  // null in a new context
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t message_count = 0;

  // An empty context stamped now (two clock readings, so updated_at may be one second later).
  static Context create();

  void add_message(LlmMessage message);
  // Moves the whole list out and leaves an empty one; session_context and created_at stay.
  std::vector<LlmMessage> take_messages();
  void replace_messages(std::vector<LlmMessage> messages);
};

}  // namespace tryx::llm
