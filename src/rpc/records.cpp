// Writing and reading the agent RPC records, and the result objects of the server's replies.
#include "rpc/records.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <unordered_set>

namespace tryx::rpc {
namespace {

enum class FieldType { text, optional_text, boolean, any };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

constexpr std::array<FieldSpec, 4> kRequestFields{{
    {"method", FieldType::text},
    {"task", FieldType::optional_text},
    {"tool_name", FieldType::optional_text},
    {"args", FieldType::any},
}};
constexpr std::array<FieldSpec, 3> kResponseFields{{
    {"ok", FieldType::boolean},
    {"result", FieldType::any},
    {"error", FieldType::optional_text},
}};

const char* kind_of(const JsonValue& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

std::size_t end_of_content(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return end;
}

// Counts the members of the outermost object by key, without building values, to find a field given twice
// (the value reader keeps only the last of equal keys).
class TopLevelKeys final : public nlohmann::json_sax<JsonValue> {
 public:
  explicit TopLevelKeys(std::span<const FieldSpec> fields) : fields_(fields) {}

  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    for (const auto& field : fields_) {
      if (field.name == key && !seen_.insert(key).second) {
        duplicate = key;
        return false;  // stops the scan: the first duplicate is the error
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::span<const FieldSpec> fields_;
  std::unordered_set<std::string> seen_;
  int depth_ = 0;
};

// The fields of one record in field order, each null when absent; checked against their types.
Result<std::vector<JsonValue>, JsonError> read_fields(std::string_view text, std::string_view record,
                                                      std::span<const FieldSpec> fields) {
  auto parsed = parse_json(text);
  if (!parsed) {
    JsonError error = std::move(parsed).error();
    // The library reports a second value as a syntax error; it is the text after the record.
    if (error.message.ends_with("expected end of input")) error.message = "trailing characters";
    return fail(std::move(error));
  }
  JsonValue value = std::move(parsed).value();
  const std::size_t end = end_of_content(text);
  auto error_at_end = [&](std::string message) { return json_error_at(std::move(message), text, end); };

  std::vector<JsonValue> values(fields.size());
  std::vector<bool> present(fields.size(), false);
  if (value.is_object()) {
    TopLevelKeys keys(fields);
    JsonValue::sax_parse(text.begin(), text.end(), &keys);
    if (keys.duplicate) return fail(error_at_end("duplicate field `" + *keys.duplicate + "`"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto member = value.find(std::string(fields[i].name));
      if (member == value.end()) continue;
      values[i] = std::move(*member);
      present[i] = true;
    }
  } else if (value.is_array()) {
    if (value.size() < fields.size()) {
      return fail(error_at_end("invalid length " + std::to_string(value.size()) + ", expected struct " +
                               std::string(record) + " with " + std::to_string(fields.size()) + " elements"));
    }
    if (value.size() > fields.size()) {
      return fail(error_at_end("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      values[i] = std::move(value[i]);
      present[i] = true;
    }
  } else {
    return fail(error_at_end(std::string("invalid type: ") + kind_of(value) + ", expected struct " + std::string(record)));
  }

  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& field = fields[i];
    const JsonValue& got = values[i];
    switch (field.type) {
      case FieldType::text:
        if (!present[i]) return fail(error_at_end("missing field `" + std::string(field.name) + "`"));
        if (!got.is_string())
          return fail(error_at_end(std::string("invalid type: ") + kind_of(got) + ", expected a string"));
        break;
      case FieldType::boolean:
        if (!present[i]) return fail(error_at_end("missing field `" + std::string(field.name) + "`"));
        if (!got.is_boolean())
          return fail(error_at_end(std::string("invalid type: ") + kind_of(got) + ", expected a boolean"));
        break;
      case FieldType::optional_text:
        if (!got.is_null() && !got.is_string())
          return fail(error_at_end(std::string("invalid type: ") + kind_of(got) + ", expected a string"));
        break;
      case FieldType::any: break;
    }
  }
  return values;
}

std::optional<std::string> optional_text(JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  return std::move(value.get_ref<std::string&>());
}

std::optional<JsonValue> optional_value(JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  return std::move(value);
}

void append_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? to_json_text(JsonValue(*text)) : std::string("null");
}

void append_value(std::string& out, const std::optional<JsonValue>& value) {
  out += value ? to_json_text(*value) : std::string("null");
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

Result<AgentRpcRequest, JsonError> read_request(std::string_view text) {
  auto fields = read_fields(text, "AgentRpcRequest", kRequestFields);
  if (!fields) return fail(std::move(fields).error());
  auto& values = *fields;
  return AgentRpcRequest{std::move(values[0].get_ref<std::string&>()), optional_text(values[1]),
                         optional_text(values[2]), optional_value(values[3])};
}

Result<AgentRpcResponse, JsonError> read_response(std::string_view text) {
  auto fields = read_fields(text, "AgentRpcResponse", kResponseFields);
  if (!fields) return fail(std::move(fields).error());
  auto& values = *fields;
  return AgentRpcResponse{values[0].get<bool>(), optional_value(values[1]), optional_text(values[2])};
}

Result<AgentRpcResponse, react::ToolError> decode_rpc_response(std::string_view text) {
  auto response = read_response(text);
  if (!response) return fail(react::ToolError::failed("invalid response JSON: " + response.error().display()));
  return std::move(response).value();
}

JsonValue text_event(std::string text) { return text_carrying_event("text", std::move(text)); }
JsonValue done_event(std::string text) { return text_carrying_event("done", std::move(text)); }
JsonValue stopped_event(std::string text) { return text_carrying_event("stopped", std::move(text)); }

JsonValue tool_call_event(std::string name, JsonValue args, std::optional<std::string> id) {
  JsonValue event = JsonValue::object();
  event["args"] = std::move(args);
  event["id"] = id ? JsonValue(std::move(*id)) : JsonValue();
  event["name"] = std::move(name);
  event["type"] = "tool_call";
  return event_of(std::move(event));
}

JsonValue tool_list_entry(std::string name, std::string description, JsonValue parameters) {
  JsonValue entry = JsonValue::object();
  entry["description"] = std::move(description);
  entry["name"] = std::move(name);
  entry["parameters"] = std::move(parameters);
  return entry;
}

}  // namespace tryx::rpc
