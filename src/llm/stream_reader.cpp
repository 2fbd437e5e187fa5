// The streamed-body reader: chunk extraction, event order, tool-call assembly.
#include "llm/stream_reader.hpp"

#include <random>

#include <fmt/format.h>

#include "llm/json_tree.hpp"

namespace tryx::llm {

std::string new_uuid_v4() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

JsonValue parse_tool_arguments(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return nullptr;
  return tree->to_value();
}

StreamReader::StreamReader(LlmStreamSender sender, std::vector<std::pair<std::string, std::string>> aliases)
    : sender_(std::move(sender)), aliases_(std::move(aliases)) {}

bool StreamReader::send(LlmStreamEvent event) {
  // A consumer that dropped the stream wants nothing more: stop reading the body.
  if (!sender_.send(LlmStreamItem(std::move(event)))) done_ = true;
  return !done_;
}

namespace {
// What is read and dropped after a finish reason before the transfer is cut instead.
constexpr std::size_t kDiscardAfterFinish = 64 * 1024;
}  // namespace

bool StreamReader::piece(std::string_view bytes) {
  if (finished_) {
    discarded_ += bytes.size();
    return discarded_ <= kDiscardAfterFinish;
  }
  if (done_) return false;
  return handle_text(utf8_.push(bytes));
}

bool StreamReader::handle_text(const std::string& text) {
  if (text.empty()) return !done_;
  for (const auto& chunk : extractor_.push(text)) {
    if (!handle_chunk(chunk)) break;
  }
  return !done_ || finished_;
}

bool StreamReader::handle_chunk(const ChatCompletionChunk& chunk) {
  for (const auto& choice : chunk.choices) {
    const Delta& delta = choice.delta;
    if (delta.reasoning_content && !delta.reasoning_content->empty()) {
      if (!send(ReasoningEvent{*delta.reasoning_content})) return false;
    }
    if (delta.content && !delta.content->empty()) {
      if (!send(TextEvent{*delta.content})) return false;
    }
    if (delta.tool_calls) {
      for (const auto& call : *delta.tool_calls) {
        add_tool_fragment(call);
        if (done_) return false;
      }
    }
    if (delta.function_call) {
      add_function_fragment(*delta.function_call);
      if (done_) return false;
    }
    if (choice.finish_reason && !choice.finish_reason->empty()) {
      if (flush_pending()) send(FinishEvent{});
      // Nothing after the finish reason is passed on.
      done_ = true;
      finished_ = true;
      sender_.close();
      return false;
    }
  }
  return true;
}

void StreamReader::add_tool_fragment(const ToolCallDelta& delta) {
  const std::string* id = delta.id && !delta.id->empty() ? &*delta.id : nullptr;
  if (pending_) {
    bool other_index = delta.index && pending_->index && *delta.index != *pending_->index;
    bool other_id = id && !pending_->id.empty() && *id != pending_->id;
    if (pending_->legacy || other_index || other_id) {
      if (!flush_pending()) return;
    }
  }
  if (!pending_) {
    pending_ = PendingCall{};
    pending_->index = delta.index;
  }
  if (id && pending_->id.empty()) pending_->id = *id;
  if (delta.function) {
    if (delta.function->name && pending_->name.empty()) pending_->name = *delta.function->name;
    if (delta.function->arguments) pending_->arguments += *delta.function->arguments;
  }
}

void StreamReader::add_function_fragment(const FunctionCallDelta& delta) {
  if (pending_ && !pending_->legacy) {
    if (!flush_pending()) return;
  }
  if (!pending_) {
    pending_ = PendingCall{};
    pending_->legacy = true;
  }
  if (delta.name && pending_->name.empty()) pending_->name = *delta.name;
  if (delta.arguments) pending_->arguments += *delta.arguments;
}

bool StreamReader::flush_pending() {
  if (!pending_) return !done_;
  PendingCall call = std::move(*pending_);
  pending_.reset();
  ToolCallEvent event;
  event.id = call.id.empty() ? new_uuid_v4() : std::move(call.id);
  event.name = std::move(call.name);
  for (const auto& [wire, registered] : aliases_) {
    if (event.name == wire) {
      event.name = registered;
      break;
    }
  }
  event.arguments = parse_tool_arguments(call.arguments);
  return send(std::move(event));
}

bool StreamReader::abandoned() const { return !finished_ && sender_.receiver_gone(); }

void StreamReader::end(std::optional<std::string> failure) {
  if (done_) return;
  if (failure) {
    // A call cut off by the failure is incomplete and is not passed on.
    pending_.reset();
    sender_.send(LlmStreamItem(fail(LlmError::other("Stream error: " + *failure))));
  } else {
    handle_text(utf8_.finish());
    if (!done_) flush_pending();
  }
  done_ = true;
  sender_.close();
}

}  // namespace tryx::llm
