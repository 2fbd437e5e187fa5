// The conversation context: stamping and counting on every change of the message list.
#include "llm/message.hpp"

#include <chrono>

namespace tryx::llm {

// Names a message by its variant index, and keeps the time stamp and count of a Context in step
// with its list each time a method changes that list.
const char* message_kind_name(const LlmMessage& message) noexcept {
  return kMessageKindNames[message.index()];
}

std::uint64_t now_secs() noexcept {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Context Context::create() {
  Context context;
  context.created_at = now_secs();
  context.updated_at = now_secs();
  return context;
}

void Context::add_message(LlmMessage message) {
  messages.push_back(std::move(message));
  updated_at = now_secs();
  // Taken from the list rather than incremented, so it is right even after messages was changed
  // directly.
  message_count = messages.size();
}

std::vector<LlmMessage> Context::take_messages() {
  std::vector<LlmMessage> taken = std::move(messages);
  // Makes the list definitely empty after the move, to match the count of 0.
  messages.clear();
  updated_at = now_secs();
  message_count = 0;
  return taken;
}

void Context::replace_messages(std::vector<LlmMessage> replacement) {
  messages = std::move(replacement);
  updated_at = now_secs();
  message_count = messages.size();
}

}  // namespace tryx::llm
