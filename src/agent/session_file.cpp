// Writing the session document, and saving and restoring session files.
#include "agent/session_file.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/file_replacement.hpp"
#include "common/utf8.hpp"
#include "common/written_json_read.hpp"
#include "config/sources.hpp"

namespace tryx::agent {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A message with its fields in declared order.
OrderedJson file_message(const llm::LlmMessage& message) {
  OrderedJson fields = OrderedJson::object();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, llm::AssistantToolCallMessage>) {
          fields["tool_call_id"] = m.tool_call_id;
          fields["name"] = m.name;
          fields["args"] = OrderedJson(m.args.value());
        } else if constexpr (std::is_same_v<M, llm::ToolResultMessage>) {
          fields["tool_call_id"] = m.tool_call_id;
          fields["content"] = m.content;
        } else {
          fields["content"] = m.content;
        }
      },
      message);
  OrderedJson tagged = OrderedJson::object();
  tagged[llm::message_kind_name(message)] = std::move(fields);
  return tagged;
}

// One message as compact JSON, a tool call's arguments with their numbers as written (the value alone holds no
// integer beyond 64 bits nor a number beyond a double's range): its fields in declared order for the file, or with
// keys sorted as tagged_message has them.
std::string message_text(const llm::LlmMessage& message, bool sorted_keys) {
  const auto* call = std::get_if<llm::AssistantToolCallMessage>(&message);
  if (call == nullptr) {
    return sorted_keys ? to_json_text(JsonValue(file_message(message)))
                       : file_message(message).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  const std::string id = "\"tool_call_id\":" + to_json_text(JsonValue(call->tool_call_id));
  const std::string name = "\"name\":" + to_json_text(JsonValue(call->name));
  const std::string args = "\"args\":" + compact_written_text(call->args);
  return "{\"AssistantToolCall\":{" + (sorted_keys ? args + "," + name + "," + id : id + "," + name + "," + args) +
         "}}";
}

// The messages as one compact JSON array of message_text.
std::string messages_text(const std::vector<llm::LlmMessage>& messages, bool sorted_keys) {
  std::string text = "[";
  for (const llm::LlmMessage& message : messages) {
    if (text.size() > 1) text += ',';
    text += message_text(message, sorted_keys);
  }
  return text + "]";
}

// The whole file as UTF-8 text, whatever its size. Only a regular file is read (a FIFO would block the reader
// for good).
Result<std::string, std::string> read_session_text(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(std::string("file name contained an unexpected NUL byte"));
  auto text = config::read_regular_file(path);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

// A failure of a save or restore, followed by the path it was given: "<text>: '<path>'" (a NUL shown as \0).
react::AgentError session_error(std::string text, const std::string& path) {
  text += ": '";
  for (const char c : path) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  text += "'";
  return react::AgentError::session(std::move(text));
}

// The document as compact text: written so, and then laid out, so that a tool call's arguments go in as their
// text, with numbers no value could hold.
std::string compact_document(const llm::Context& context) {
  std::string compact = "{\"messages\":" + messages_text(context.messages, false);
  compact += ",\"context\":" + to_json_text(context.session_context);
  compact += ",\"metadata\":{\"created_at\":" + std::to_string(context.created_at);
  compact += ",\"updated_at\":" + std::to_string(context.updated_at);
  compact += ",\"message_count\":" + std::to_string(context.message_count) + "}}";
  return compact;
}

Result<void, react::AgentError> write_session_file(const llm::Context& context, const std::string& path) {
  const std::string compact = compact_document(context);
  // Refused before anything is written: what a restore could not read back.
  if (json_too_deep_at(compact, kSessionFileMaxDepth) != std::string_view::npos) {
    return fail(session_error(fmt::format("recursion limit exceeded: the session would nest deeper than {} levels, "
                                          "which a restore refuses",
                                          kSessionFileMaxDepth),
                              path));
  }
  auto replaced = replace_file(path, indent_json_text(compact));
  if (!replaced) return fail(session_error(std::move(replaced).error(), path));
  return {};
}

Result<llm::Context, react::AgentError> read_session_file(const std::string& path) {
  auto text = read_session_text(path);
  if (!text) return fail(session_error(std::move(text).error(), path));
  auto parsed = parse_session_document(*text);
  if (!parsed) return fail(session_error(std::move(parsed).error(), path));
  return std::move(parsed).value();
}

}  // namespace

JsonValue tagged_message(const llm::LlmMessage& message) {
  return JsonValue(file_message(message));
}

std::string tagged_messages_text(const std::vector<llm::LlmMessage>& messages) {
  return messages_text(messages, true);
}

std::string session_document(const llm::Context& context) { return indent_json_text(compact_document(context)); }

const SessionSteps& plain_session_steps() {
  static const SessionSteps steps{
      [](Agent& agent, const std::function<void()>& step) {
        std::lock_guard lock(agent.context_mutex);
        step();
      },
      [](const std::function<void()>& work) { work(); }};
  return steps;
}

Result<void, react::AgentError> save_session_file(Agent& agent, const std::string& path, const SessionSteps& steps) {
  llm::Context snapshot;
  steps.under_context_lock(agent, [&] { snapshot = agent.context; });
  Result<void, react::AgentError> saved;
  steps.outside_lock([&] {
    const llm::Context written = std::move(snapshot);
    saved = write_session_file(written, path);
  });
  return saved;
}

Result<void, react::AgentError> load_session_file(Agent& agent, const std::string& path, const SessionSteps& steps) {
  std::optional<Result<llm::Context, react::AgentError>> read;
  steps.outside_lock([&] { read.emplace(read_session_file(path)); });
  if (!*read) return fail(std::move(*read).error());
  llm::Context restored = std::move(*read).value();
  steps.under_context_lock(agent, [&] { std::swap(agent.context, restored); });
  // The replaced conversation is freed outside the lock.
  steps.outside_lock([&] { const llm::Context replaced = std::move(restored); });
  return {};
}

}  // namespace tryx::agent
