// Writing and reading the agent RPC records, and the result objects of the server's replies.
#include "rpc/records.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "common/record_fields.hpp"
#include "common/json_tree.hpp"
#include "common/written_json_read.hpp"
#include "react/agent_error.hpp"

namespace tryx::rpc {
namespace {

enum class FieldType { text, optional_text, boolean, any };

// A record's member names in declared order, and the type of each.
struct RecordSpec {
  std::string_view name;
  std::span<const char* const> keys;
  std::span<const FieldType> types;
};

constexpr std::array<const char*, 4> kRequestKeys{"method", "task", "tool_name", "args"};
constexpr std::array<FieldType, 4> kRequestTypes{FieldType::text, FieldType::optional_text, FieldType::optional_text,
                                                 FieldType::any};
constexpr std::array<const char*, 3> kResponseKeys{"ok", "result", "error"};
constexpr std::array<FieldType, 3> kResponseTypes{FieldType::boolean, FieldType::any, FieldType::optional_text};

// A found value named by its kind alone, every number as "number".
std::string_view kind_of(const JsonValue& value) { return value.is_number() ? "number" : found_name(found_kind(value)); }

std::size_t end_of_content(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return end;
}

// The first field of the record that an object's tree names twice.
std::optional<std::string> duplicate_in(const JsonNode& tree, const RecordSpec& record) {
  RecordFields fields(record.name, record.keys);
  for (const auto& [key, value] : tree.members) {
    const std::size_t i = fields.index_of(key);
    if (i == fields.size()) continue;
    if (auto twice = fields.mark(i)) return twice;
  }
  return std::nullopt;
}

// The record's text as the ordered tree, which keeps a member given twice. Text the tree cannot read is read
// again by the shared reader, as deep as the tree reads, for the error and its position.
Result<JsonNode, JsonError> record_tree(std::string_view text) {
  if (std::optional<JsonNode> tree = parse_json_tree(text, nullptr, kMaxJsonDepth)) return std::move(*tree);
  auto reread = parse_json(text, kMaxJsonDepth);
  if (reread) return fail(json_error_at("unreadable JSON", text, end_of_content(text)));  // not met: both agree
  JsonError error = std::move(reread).error();
  // The library reports a second value as a syntax error; it is the text after the record.
  if (error.message.ends_with("expected end of input")) error.message = "trailing characters";
  return fail(std::move(error));
}

// The fields of one record in field order, each null when absent; checked against their types.
Result<std::vector<JsonValue>, JsonError> read_fields(std::string_view text, const JsonNode& tree,
                                                      const RecordSpec& record) {
  JsonValue value = tree.to_value();
  const std::size_t end = end_of_content(text);
  auto error_at_end = [&](std::string message) { return json_error_at(std::move(message), text, end); };

  RecordFields fields(record.name, record.keys);
  const std::size_t count = fields.size();
  std::vector<JsonValue> values(count);
  if (value.is_object()) {
    if (auto duplicate = duplicate_in(tree, record)) return fail(error_at_end(std::move(*duplicate)));
    for (std::size_t i = 0; i < count; ++i) {
      auto member = value.find(std::string(record.keys[i]));
      if (member == value.end()) continue;
      values[i] = std::move(*member);
      (void)fields.mark(i);
    }
  } else if (value.is_array()) {
    if (value.size() < count) return fail(error_at_end(fields.invalid_array_length(value.size())));
    if (value.size() > count) return fail(error_at_end(invalid_length(value.size(), kFewerElements)));
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = std::move(value[i]);
      (void)fields.mark(i);
    }
  } else {
    return fail(error_at_end(fields.not_a_record(kind_of(value))));
  }

  for (std::size_t i = 0; i < count; ++i) {
    const JsonValue& got = values[i];
    const FieldType type = record.types[i];
    if ((type == FieldType::text || type == FieldType::boolean) && !fields.met(i)) {
      return fail(error_at_end(missing_field(record.keys[i])));
    }
    bool fits = true;
    switch (type) {
      case FieldType::text: fits = got.is_string(); break;
      case FieldType::boolean: fits = got.is_boolean(); break;
      case FieldType::optional_text: fits = got.is_null() || got.is_string(); break;
      case FieldType::any: break;
    }
    if (!fits) {
      const char* expected = type == FieldType::boolean ? "a boolean" : "a string";
      return fail(error_at_end(invalid_type(kind_of(got), expected)));
    }
  }
  return values;
}

std::optional<std::string> optional_text(JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  return std::move(value.get_ref<std::string&>());
}

void append_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? to_json_text(JsonValue(*text)) : std::string("null");
}

void append_value(std::string& out, const std::optional<WrittenJson>& value) {
  out += value ? compact_written_text(*value) : std::string("null");
}

// A record's field `key` (at `index` in the array form) with its compact text, numbers as the writer wrote them
// (a request's "args", a response's "result"): the value alone holds no number beyond 64 bits.
std::optional<WrittenJson> written_field(JsonValue& value, const JsonNode& tree, const char* key,
                                         std::size_t index) {
  if (value.is_null()) return std::nullopt;
  const JsonNode* field = tree.kind == JsonNode::Kind::Object ? tree.member(key) : &tree.items.at(index);
  return written_from_tree(std::move(value), *field);
}

JsonValue event_of(JsonValue event) {
  JsonValue result = JsonValue::object();
  result["event"] = std::move(event);
  return result;
}

JsonValue text_carrying_event(const char* type, std::string text) {
  JsonValue event = JsonValue::object();
  event["text"] = std::move(text);
  event["type"] = type;
  return event_of(std::move(event));
}

}  // namespace

Method method_of(std::string_view name) noexcept {
  if (name == kLlmRun || name == "llm_run") return Method::llm_run;
  if (name == kStreamRun || name == "stream_run") return Method::stream_run;
  if (name == kToolList) return Method::tool_list;
  if (name == kToolCall) return Method::tool_call;
  return Method::unsupported;
}

std::string write_request(const AgentRpcRequest& request) {
  std::string out;
  out.reserve(128);
  out += "{\"method\":";
  out += to_json_text(JsonValue(request.method));
  out += ",\"task\":";
  append_text(out, request.task);
  out += ",\"tool_name\":";
  append_text(out, request.tool_name);
  out += ",\"args\":";
  append_value(out, request.args);
  out += '}';
  return out;
}

std::string write_response(const AgentRpcResponse& response) {
  std::string out;
  out += response.ok ? "{\"ok\":true,\"result\":" : "{\"ok\":false,\"result\":";
  append_value(out, response.result);
  out += ",\"error\":";
  append_text(out, response.error);
  out += '}';
  return out;
}

// Both records are read through the ordered tree, which keeps the text of every number in the request's
// arguments and the response's result.
Result<AgentRpcRequest, JsonError> read_request(std::string_view text) {
  auto tree = record_tree(text);
  if (!tree) return fail(std::move(tree).error());
  auto fields = read_fields(text, *tree, {"AgentRpcRequest", kRequestKeys, kRequestTypes});
  if (!fields) return fail(std::move(fields).error());
  auto& values = *fields;
  return AgentRpcRequest{std::move(values[0].get_ref<std::string&>()), optional_text(values[1]),
                         optional_text(values[2]), written_field(values[3], *tree, "args", 3)};
}

Result<AgentRpcResponse, JsonError> read_response(std::string_view text) {
  auto tree = record_tree(text);
  if (!tree) return fail(std::move(tree).error());
  auto fields = read_fields(text, *tree, {"AgentRpcResponse", kResponseKeys, kResponseTypes});
  if (!fields) return fail(std::move(fields).error());
  auto& values = *fields;
  return AgentRpcResponse{values[0].get<bool>(), written_field(values[1], *tree, "result", 1),
                          optional_text(values[2])};
}

Result<AgentRpcResponse, react::ToolError> decode_rpc_response(std::string_view text) {
  auto response = read_response(text);
  if (!response) return fail(react::ToolError::failed("invalid response JSON: " + response.error().display()));
  return std::move(response).value();
}

JsonValue text_event(std::string text) { return text_carrying_event("text", std::move(text)); }
JsonValue done_event(std::string text) { return text_carrying_event("done", std::move(text)); }
JsonValue stopped_event(std::string text) { return text_carrying_event("stopped", std::move(text)); }

WrittenJson tool_call_event(std::string name, WrittenJson args, std::optional<std::string> id) {
  const bool exact = args.value_exact();
  react::ToolCallStreamEvent call{std::move(name), std::move(args), std::move(id)};
  std::string text = "{\"event\":" + react::tool_call_event_text(call) + "}";
  JsonValue event = JsonValue::object();
  event["args"] = std::move(call.args).value();
  event["id"] = call.id ? JsonValue(std::move(*call.id)) : JsonValue();
  event["name"] = std::move(call.name);
  event["type"] = "tool_call";
  return WrittenJson::compact(event_of(std::move(event)), std::move(text), exact);
}

WrittenJson tool_list_entry(std::string name, std::string description, const WrittenJson& parameters) {
  std::string text = "{\"description\":" + to_json_text(JsonValue(description)) +
                     ",\"name\":" + to_json_text(JsonValue(name)) +
                     ",\"parameters\":" + compact_written_text(parameters) + "}";
  JsonValue entry = JsonValue::object();
  entry["description"] = std::move(description);
  entry["name"] = std::move(name);
  entry["parameters"] = parameters.value();
  return WrittenJson::compact(std::move(entry), std::move(text), parameters.value_exact());
}

WrittenJson tool_list_result(std::vector<WrittenJson> entries) {
  std::string text = "{\"tools\":[";
  JsonValue tools = JsonValue::array();
  bool exact = true;
  for (auto& entry : entries) {
    if (!tools.empty()) text += ',';
    text += compact_written_text(entry);
    exact = exact && entry.value_exact();
    tools.push_back(std::move(entry).value());
  }
  text += "]}";
  JsonValue result = JsonValue::object();
  result["tools"] = std::move(tools);
  return WrittenJson::compact(std::move(result), std::move(text), exact);
}

}  // namespace tryx::rpc
