// Request conversion and the wire aliases of tool names.
#include "llm/convert.hpp"

#include <cstdint>
#include <variant>

#include <fmt/format.h>

namespace tryx::llm {
namespace {

// Builds a request body in a fixed order: tool context as a leading system message, then the
// conversation, then tool definitions and sampling settings. The visitor gives each conversation
// message its wire role. Tool names pass through the same aliasing in replayed calls and in
// definitions, so both carry one name for a tool. Names coming back are mapped by recomputing
// those aliases from the snapshot, with no table stored in between.
struct ToRequestMessage {
  ChatRequestMessage operator()(const SystemMessage& m) const { return {"system", m.content, {}, {}}; }
  ChatRequestMessage operator()(const UserMessage& m) const { return {"user", m.content, {}, {}}; }
  ChatRequestMessage operator()(const AssistantMessage& m) const { return {"assistant", m.content, {}, {}}; }
  ChatRequestMessage operator()(const AssistantToolCallMessage& m) const {
    // The call takes the aliased name and its arguments as JSON text. The message itself has no
    // content, and the id stands both in the call and on the message.
    ChatRequestToolCall call{m.tool_call_id, "function", {wire_tool_name(m.name), m.args.json_text()}};
    return {"assistant", std::nullopt, m.tool_call_id, std::vector<ChatRequestToolCall>{std::move(call)}};
  }
  ChatRequestMessage operator()(const ToolResultMessage& m) const {
    return {"tool", m.content, m.tool_call_id, {}};
  }
};

// Each non-empty section ends with one newline, with single newlines between its entries. A
// snapshot without skills, rules and instructions gives an empty text, and convert_request then
// adds no system message.
std::string tool_context_text(const ToolSnapshot& snapshot) {
  std::string text;
  if (!snapshot.skills.empty()) {
    text += "Available Skills (call load_skill to read instructions when needed):\n";
    for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
      if (i) text += '\n';
      text += "- " + snapshot.skills[i].name + ": " + snapshot.skills[i].description;
    }
    text += '\n';
  }
  if (!snapshot.rules.empty()) {
    text += "You should follow below rules:\n";
    for (std::size_t i = 0; i < snapshot.rules.size(); ++i) {
      if (i) text += '\n';
      text += snapshot.rules[i].text;
    }
    text += '\n';
  }
  if (!snapshot.instructions.empty()) {
    text += "Instructions:\n";
    for (std::size_t i = 0; i < snapshot.instructions.size(); ++i) {
      if (i) text += '\n';
      text += "- " + snapshot.instructions[i].title + ": " + snapshot.instructions[i].text;
    }
    text += '\n';
  }
  return text;
}

bool safe_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

ChatCompletionRequest convert_request(Vendor vendor, const LlmRequest& request,
                                      const std::vector<LlmMessage>& conversation, const ToolSnapshot& snapshot) {
  ChatCompletionRequest body;
  body.vendor = vendor;
  std::string context_text = tool_context_text(snapshot);
  // The two extra places are for the context message and the user message that stands in for an
  // empty conversation.
  body.messages.reserve(conversation.size() + 2);
  if (!context_text.empty()) body.messages.push_back({"system", std::move(context_text), {}, {}});
  for (const auto& message : conversation) body.messages.push_back(std::visit(ToRequestMessage{}, message));
  // The request's input is used only when the conversation is empty; otherwise the conversation
  // must already hold the user's text.
  if (conversation.empty()) body.messages.push_back({"user", request.input, {}, {}});

  if (!snapshot.tools.empty()) {
    std::vector<WrittenJson> tools;
    tools.reserve(snapshot.tools.size());
    for (const auto& spec : snapshot.tools) {
      JsonValue function = JsonValue::object();
      function["name"] = wire_tool_name(spec.name);
      function["description"] = spec.description;
      // A tool without a schema takes no parameters, which the format says by leaving the member out.
      const bool has_schema = !spec.parameters.value().is_null();
      if (has_schema) function["parameters"] = spec.parameters.value();
      // Without source text for the schema, the parsed value alone is enough and no written form
      // is attached.
      if (!has_schema || !spec.parameters.text()) {
        tools.emplace_back(JsonValue{{"type", "function"}, {"function", std::move(function)}});
        continue;
      }
      // A schema read from text goes with its numbers as written, in the members' key order.
      std::string text = "{\"function\":{\"description\":" + to_json_text(function["description"]) +
                         ",\"name\":" + to_json_text(function["name"]) +
                         ",\"parameters\":" + spec.parameters.json_text() + "},\"type\":\"function\"}";
      // The function object is moved only here, after the text above has read its name and
      // description.
      tools.emplace_back(JsonValue{{"type", "function"}, {"function", std::move(function)}}, std::move(text));
    }
    body.tools = std::move(tools);
  }

  body.model = request.model;
  body.temperature = request.temperature;
  body.max_tokens = request.max_tokens.value_or(kDefaultMaxTokens);
  body.stream = false;
  // For other vendors, top_p and top_k are not copied, even when the request sets them.
  if (vendor == Vendor::Nvidia) {
    body.top_p = request.top_p;
    body.top_k = request.top_k;
  }
  return body;
}

bool is_wire_safe_tool_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!safe_byte(c)) return false;
  }
  return true;
}

// An alias is at most 55 + 1 + 8 = 64 bytes, the longest safe name. "a/b" and "a.b" both start as
// "a_b", and the hash of the full name tells them apart. An empty name becomes "_811c9dc5", the
// hash's starting value.
std::string wire_tool_name(std::string_view name) {
  if (is_wire_safe_tool_name(name)) return std::string(name);
  std::uint32_t hash = 2166136261u;  // FNV-1a: stable across processes and runs
  for (char c : name) {
    // The cast keeps a negative char from being sign-extended over the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  std::string alias;
  for (char c : name.substr(0, 55)) alias += safe_byte(c) ? c : '_';
  return alias + fmt::format("_{:08x}", hash);
}

std::string registered_tool_name(std::string_view wire_name, const ToolSnapshot& snapshot) {
  for (const auto& spec : snapshot.tools) {
    // Safe names are skipped because they are sent unchanged. The first unsafe name with this
    // alias wins.
    if (spec.name != wire_name && !is_wire_safe_tool_name(spec.name) && wire_tool_name(spec.name) == wire_name) {
      return spec.name;
    }
  }
  return std::string(wire_name);
}

}  // namespace tryx::llm
