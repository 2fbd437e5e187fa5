// The streamed-body reader: events decoded one by one, event order, tool-call assembly, the end of a stream.
#include "llm/stream_reader.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace tryx::llm {
namespace {

// What is read after a finish reason or the end marker, for the usage chunk and the end of the body, before
// the transfer is cut instead.
constexpr std::size_t kReadAfterFinish = 64 * 1024;
constexpr std::chrono::seconds kTimeAfterFinish{5};

std::string stream_error_text(const StreamErrorObject& error) {
  std::string text = "Stream error: " + error.message;
  if (error.type || error.code) {
    text += " (";
    if (error.type) text += "type " + *error.type;
    if (error.type && error.code) text += ", ";
    if (error.code) text += "code " + *error.code;
    text += ")";
  }
  return text;
}

// Passing over an event that does not decode would lose what it held (a cut chunk's text, say) and report the
// stream as complete: it ends the stream, naming why and quoting the event.
LlmError undecodable_event(const std::string& why, std::string_view data) {
  return LlmError::other("Stream error: an event does not decode as a chat-completion chunk (" + why +
                         "): " + http::shown_body(data, kQuotedBytes));
}

// A delta that brings nothing of the answer (none at all, an empty one, one with a role alone).
bool says_nothing(const Delta& delta) {
  return (!delta.content || delta.content->empty()) && (!delta.reasoning_content || delta.reasoning_content->empty()) &&
         (!delta.tool_calls || delta.tool_calls->empty()) && !delta.function_call;
}

// The end marker's data: [DONE], blanks around it allowed.
bool is_end_marker(std::string_view data) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = data.find_first_not_of(blanks);
  if (first == std::string_view::npos) return false;
  return data.substr(first, data.find_last_not_of(blanks) + 1 - first) == "[DONE]";
}

}  // namespace

std::string new_uuid_v4() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

StreamReader::StreamReader(LlmStreamSender sender, std::vector<std::pair<std::string, std::string>> aliases,
                           std::size_t max_event_bytes)
    : sender_(std::move(sender)), aliases_(std::move(aliases)), max_event_bytes_(max_event_bytes),
      events_(max_event_bytes) {}

void StreamReader::attach(std::shared_ptr<http::BodyControl> control) {
  control_ = control;
  std::weak_ptr<http::BodyControl> weak = control;
  auto room = [weak] {
    if (auto c = weak.lock()) c->resume();
  };
  // A consumer that goes away before the finish reason or the end marker wants nothing more; after them, the
  // body is read on to its end so that the connection stays usable.
  auto gone = [weak, finished = finished_] {
    if (finished->load()) return;
    if (auto c = weak.lock()) c->abort();
  };
  sender_.on_wake(std::move(room), std::move(gone));
}

bool StreamReader::full() { return !done_ && sender_.full(); }

bool StreamReader::send(LlmStreamEvent event) {
  // A consumer that dropped the stream wants nothing more: stop reading the body.
  if (!sender_.send(LlmStreamItem(std::move(event)))) done_ = true;
  return !done_;
}

void StreamReader::fail_stream(LlmError error) {
  pending_.reset();
  if (!done_) sender_.send(LlmStreamItem(fail(std::move(error))));
  done_ = true;
  sender_.close();
}

bool StreamReader::piece(std::string_view bytes) {
  if (first_bytes_.size() < kQuotedBytes) first_bytes_.append(bytes.substr(0, kQuotedBytes - first_bytes_.size()));
  if (finished_->load()) {
    after_finish_ += bytes.size();
    if (after_finish_ > kReadAfterFinish) return false;
    if (marker_seen_) return true;
  } else if (done_) {
    return false;
  }
  return handle_text(utf8_.push(bytes));
}

bool StreamReader::handle_text(const std::string& text) {
  if (!text.empty()) {
    for (const auto& data : events_.feed(text)) handle_event(data);
  }
  if (finished_->load()) return true;
  if (!done_ && events_.too_large()) {
    fail_stream(LlmError::other("Stream error: a stream event is larger than " + std::to_string(max_event_bytes_) +
                                " bytes"));
  }
  return !done_;
}

void StreamReader::handle_event(const std::string& data) {
  if (data.empty() || marker_seen_) return;
  if (is_end_marker(data)) {
    end_at_marker();
    return;
  }
  StreamData decoded = decode_stream_data(data);
  if (auto* chunk = std::get_if<ChatCompletionChunk>(&decoded)) {
    saw_value_ = true;
    if (!chunk->choices.empty()) saw_choice_ = true;
    if (chunk->usage) sender_.set_usage(*chunk->usage);
    // After the finish reason (or a consumer gone) only the usage counts.
    if (!done_) handle_chunk(*chunk, data);
    return;
  }
  if (done_) return;
  if (auto* error = std::get_if<StreamErrorObject>(&decoded)) {
    saw_value_ = true;
    fail_stream(error->status ? LlmError::other_with_status(*error->status, stream_error_text(*error))
                              : LlmError::other(stream_error_text(*error)));
    return;
  }
  fail_stream(undecodable_event(std::get<DecodeError>(decoded).message, data));
}

void StreamReader::end_at_marker() {
  marker_seen_ = true;
  // The drain after a finish reason is bounded from the finish; otherwise from here.
  if (!finished_->exchange(true) && control_) control_->abort_after(kTimeAfterFinish);
  if (!done_) complete();
  sender_.close();
}

bool StreamReader::handle_chunk(const ChatCompletionChunk& chunk, const std::string& data) {
  for (const auto& choice : chunk.choices) {
    const bool from_delta = !says_nothing(choice.delta);
    const bool delta_came = std::find(delta_content_.begin(), delta_content_.end(), choice.index) != delta_content_.end();
    if (from_delta && !delta_came) delta_content_.push_back(choice.index);
    // The choice's message stands in for a delta that says nothing, until delta content has come for that
    // choice: after it, a message repeats the answer already read.
    const bool read_message = choice.message && !from_delta && !delta_came;
    if (read_message && !choice.message->ok()) {
      fail_stream(undecodable_event(choice.message->error().message, data));
      return false;
    }
    const Delta& delta = read_message ? choice.message->value() : choice.delta;
    const bool has_reasoning = delta.reasoning_content && !delta.reasoning_content->empty();
    const bool has_text = delta.content && !delta.content->empty();
    // A delta that brings text or a legacy call does not continue the pending tool call: it is complete.
    if ((has_reasoning || has_text) && !flush_pending()) return false;
    if (has_reasoning && !send(ReasoningEvent{*delta.reasoning_content})) return false;
    if (has_text && !send(TextEvent{*delta.content})) return false;
    if (delta.tool_calls) {
      bool first = true;
      for (const auto& call : *delta.tool_calls) {
        add_tool_fragment(call, first);
        first = false;
        if (done_) return false;
      }
    }
    if (delta.function_call) {
      add_function_fragment(*delta.function_call);
      if (done_) return false;
    }
    if (choice.finish_reason && !choice.finish_reason->empty()) {
      if (flush_pending()) send(FinishEvent{});
      // Nothing after the finish reason is passed on; the body is still read to its end (bounded).
      done_ = true;
      finished_->store(true);
      if (control_) control_->abort_after(kTimeAfterFinish);
      return false;
    }
  }
  return true;
}

bool StreamReader::continues_pending(const ToolCallDelta& delta, bool first_in_delta) const {
  if (pending_->legacy) return false;
  const bool has_id = delta.id && !delta.id->empty();
  if (has_id && !pending_->id.empty()) return *delta.id == pending_->id;
  if (delta.index && pending_->index) return *delta.index == *pending_->index;
  // Without indexes to go by: a delta's later entries are calls of their own, and so is a fragment that
  // names a function when the pending call already has its name.
  if (!first_in_delta) return false;
  const bool named = delta.function && delta.function->name && !delta.function->name->empty();
  return !(named && !pending_->name.empty());
}

void StreamReader::add_tool_fragment(const ToolCallDelta& delta, bool first_in_delta) {
  if (pending_ && !continues_pending(delta, first_in_delta)) {
    if (!flush_pending()) return;
  }
  if (!pending_) {
    pending_ = PendingCall{};
    pending_->index = delta.index;
  }
  if (delta.id && !delta.id->empty() && pending_->id.empty()) pending_->id = *delta.id;
  if (delta.index && !pending_->index) pending_->index = delta.index;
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
  event.arguments = std::move(call.arguments);
  return send(std::move(event));
}

void StreamReader::end(std::optional<std::string> failure) {
  if (finished_->load() || done_) {
    sender_.close();
    return;
  }
  if (failure) {
    // A call cut off by the failure is incomplete and is not passed on.
    fail_stream(LlmError::other("Stream error: " + *failure));
    return;
  }
  handle_text(utf8_.finish());
  // An event the body ended in, without the blank line after it, is read all the same.
  if (auto last = events_.finish(); last && !done_) handle_event(*last);
  if (done_) {
    sender_.close();
    return;
  }
  complete();
}

// The stream's end, at the end marker or the body's end, before a finish reason.
void StreamReader::complete() {
  if (!saw_value_) {
    std::string begins;
    append_utf8_lossy(begins, first_bytes_);
    fail_stream(LlmError::other("Stream error: the response is not a chat-completion stream; it begins: " + begins));
    return;
  }
  // Chunks that never held a choice (keep-alives, a usage chunk alone) carried no answer, empty or not.
  if (!saw_choice_) {
    fail_stream(LlmError::other("Stream error: " + std::string(kNoChoice)));
    return;
  }
  flush_pending();
  done_ = true;
  sender_.close();
}

}  // namespace tryx::llm
