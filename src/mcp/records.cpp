// Reading and writing the JSON-RPC messages and MCP records.
#include "mcp/records.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/json_tree.hpp"
#include "common/written_json_read.hpp"
#include "mcp/record_reader.hpp"

namespace tryx::mcp {
namespace {

using detail::Presence;
using detail::RecordReader;

// Propagates a failed read: TRY_READ(var, expression) declares `var` from a Result or returns its error.
#define TRY_READ(var, expression)                            \
  auto var##_read = (expression);                            \
  if (!var##_read) return fail(std::move(var##_read.error())); \
  auto var = std::move(var##_read).value()

// Reads the elements in order and stops at the first that fails, returning its error without the
// position; no partial list is handed back.
template <class T, class ReadOne>
Result<std::vector<T>, std::string> read_list(const JsonValue& value, ReadOne read_one) {
  // Objects can be iterated too, so without this test their member values would be read as list
  // elements.
  if (!value.is_array()) return fail(detail::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const JsonValue& element : value) {
    auto item = read_one(element);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(item).value());
  }
  return out;
}

Result<std::int32_t, std::string> read_i32(const JsonValue& value) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  // Unsigned numbers are tested first because is_number_integer() is true for them as well. Read
  // as int64, 18446744073709551615 would become -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) {
      return fail(invalid_value(found_value(value), "i32"));
    }
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < low || number > high) return fail(invalid_value(found_value(value), "i32"));
    return static_cast<std::int32_t>(number);
  }
  // Numbers with a fraction or exponent end here too: 1.0 is a wrong type, not a value out of
  // range.
  return fail(detail::invalid_type(value, "i32"));
}

// The node of a record's member where RecordReader::member finds it: by name (or its second name) in an object,
// by position in an array; nullptr when absent.
const JsonNode* member_node(const JsonNode& record, std::size_t index, std::string_view name,
                            std::string_view alias = {}) {
  // This lookup must follow the same rules as RecordReader::member, or the text of one member
  // would be joined to the value of another.
  if (record.kind == JsonNode::Kind::Array) return index < record.items.size() ? &record.items[index] : nullptr;
  if (record.kind != JsonNode::Kind::Object) return nullptr;
  // Trying the main name first cannot hide the alias in a record that was read, since the reader
  // refuses an object carrying both.
  if (const JsonNode* found = record.member(name)) return found;
  return alias.empty() ? nullptr : record.member(alias);
}

// A member's value read from the decoded value, with the compact text of its node (numbers as written).
WrittenJson written_member_value(WrittenJson read, const JsonNode* node) {
  // Without a node there is no written text to attach, as for an absent member that was read as
  // null; the value stays as it was read.
  if (node == nullptr) return read;
  return written_from_tree(std::move(read).value(), *node);
}

// Where a record error in a decoded text is found: the end of its content, trailing white space left out.
std::size_t end_of_content(std::string_view text) {
  // For "{} \n" the last content character is at 1, so the result is 2; a text of white space
  // alone gives 0.
  const std::size_t last = text.find_last_not_of(" \t\n\r");
  return last == std::string_view::npos ? 0 : last + 1;
}

}  // namespace

// Negative, fractional, string and null ids give nothing, so such a message cannot be matched to a
// request by number.
std::optional<std::uint64_t> JsonRpcResponse::request_id() const {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  return std::nullopt;
}

// Code and message must be present, and the code must fit 32 bits. In the array form the data
// element must be there too, though it may be null; null and absent data both leave the field
// unset.
Result<JsonRpcError, std::string> read_json_rpc_error(const JsonValue& value) {
  TRY_READ(reader, RecordReader::open(value, "struct JsonRpcError", "struct JsonRpcError with 3 elements", 3));
  TRY_READ(code_value, reader.member(0, "code", Presence::required));
  TRY_READ(code, read_i32(*code_value));
  TRY_READ(message, reader.text(1, "message", Presence::required));
  TRY_READ(data, reader.member(2, "data", Presence::optional));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  JsonRpcError error{code, std::move(message), std::nullopt};
  if (data != nullptr && !data->is_null()) error.data = *data;
  return error;
}

Result<JsonRpcResponse, std::string> read_json_rpc_response(const JsonValue& value) {
  // The array text can stay empty: all four members are read as defaulted, so a short array does
  // not reach the length error that would show it.
  TRY_READ(reader, RecordReader::open(value, "struct JsonRpcResponse", "", 4));
  TRY_READ(jsonrpc, reader.member(0, "jsonrpc", Presence::defaulted));
  JsonRpcResponse response;
  // Absent keeps the record's initial value, while an explicit null is a found value and fails as
  // not being a string.
  if (jsonrpc != nullptr) {
    if (!jsonrpc->is_string()) return fail(detail::invalid_type(*jsonrpc, "a string"));
    response.jsonrpc = jsonrpc->get<std::string>();
  }
  TRY_READ(id, reader.any(1, "id"));
  response.id = std::move(id);
  TRY_READ(result, reader.member(2, "result", Presence::defaulted));
  // A null result counts as no result, so a reply of {"id":1,"result":null} has neither result nor
  // error set.
  if (result != nullptr && !result->is_null()) response.result = WrittenJson(*result);
  TRY_READ(error, reader.member(3, "error", Presence::defaulted));
  // An error that is present must be readable, otherwise the whole response fails. Nothing here
  // makes result and error exclude each other, so both may be set.
  if (error != nullptr && !error->is_null()) {
    TRY_READ(read_error, read_json_rpc_error(*error));
    response.error = std::move(read_error);
  }
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  // A message naming a method is the server's own request or notification, never a reply.
  if (value.is_object()) {
    // The array form has no place for a method. A method that is not a string is passed over and
    // the message still reads as a reply.
    if (auto it = value.find("method"); it != value.end() && it->is_string()) response.method = it->get<std::string>();
  }
  return response;
}

Result<JsonRpcResponse, std::string> read_json_rpc_response_tree(const JsonNode& message) {
  // The decoded value goes through all the checks first; the tree then supplies only the written
  // form of the result. This keeps one set of rules for both ways of reading.
  TRY_READ(response, read_json_rpc_response(message.to_value()));
  if (response.result) response.result = written_member_value(std::move(*response.result), member_node(message, 2, "result"));
  return response;
}

std::optional<JsonNode> tree_of(const WrittenJson& json) {
  // Nothing is returned both for a value without text and for a text that does not parse within
  // the depth limit, so callers cannot tell these apart.
  if (!json.text()) return std::nullopt;
  return parse_json_tree_within(*json.text(), kMaxMessageDepth);
}

Result<JsonRpcResponse, std::string> parse_json_rpc_response(std::string_view text) {
  std::string error;
  auto parsed = parse_json_tree_within(text, kMaxMessageDepth, &error);
  // A syntax error is passed on as the parser worded it. A record error has no position of its
  // own, so the failure below is placed at the end of the content.
  if (!parsed) return fail(std::move(error));
  auto response = read_json_rpc_response_tree(*parsed);
  if (!response) return fail(json_error_at(std::move(response.error()), text, end_of_content(text)).display());
  return response;
}

// Finds the request id in a reply by scanning its characters, without parsing it. The text must be
// one closed object with no outer "method". In {"id":7,"result":{"id":9}} the inner id lies at
// depth 2 and is ignored, so the result is 7. Brackets are only counted, not paired by kind.
std::optional<std::uint64_t> unreadable_reply_id(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  std::size_t i = text.find_first_not_of(kSpace);
  if (i == std::string_view::npos || text[i] != '{') return std::nullopt;
  std::optional<std::uint64_t> id;
  bool id_seen = false;
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The scan starts on '{' and returns as soon as depth reaches 0, so the unsigned depth
      // cannot drop below zero. Anything but white space after the closing bracket discards the
      // id.
      if (--depth == 0) return text.find_first_not_of(kSpace, i + 1) == std::string_view::npos ? id : std::nullopt;
    } else if (c == '"') {
      const std::size_t start = i + 1;
      // Strings are skipped whole so that brackets inside them do not change the depth. The outer
      // index is reused and ends on the closing quote, from which the outer loop steps on.
      for (i = start; i < text.size() && text[i] != '"'; ++i) {
        // Jumping over the escaped character keeps \" from ending the string. A backslash at the
        // very end moves the index past the text, which the next test catches.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::nullopt;
      // The name is compared as written, without decoding escapes.
      const std::string_view name = text.substr(start, i - start);
      const std::size_t colon = text.find_first_not_of(kSpace, i + 1);
      // Only a member name of the outermost object is followed by a colon at depth 1.
      if (depth != 1 || colon == std::string_view::npos || text[colon] != ':') continue;
      // A method ends the search even after an id was found, since the message is then a request
      // or notification whose id belongs to the sender. Its value is not looked at.
      if (name == "method") return std::nullopt;
      if (name != "id" || id_seen) continue;
      // Set before the number is read, so the first id decides: if it is unusable, a later
      // duplicate does not take its place.
      id_seen = true;
      const std::size_t digits = text.find_first_not_of(kSpace, colon + 1);
      if (digits == std::string_view::npos) return std::nullopt;
      std::uint64_t number = 0;
      // from_chars stops at the first character that is no digit: for 3.0 it yields 3 and points
      // at the dot, which the check below rejects. A minus sign or a number above 64 bits sets the
      // error.
      const auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), number);
      const std::size_t after = text.find_first_not_of(kSpace, static_cast<std::size_t>(end - text.data()));
      // 3.0, 3e0 and "3" are not request ids.
      if (error == std::errc() && after != std::string_view::npos && (text[after] == ',' || text[after] == '}')) {
        id = number;
      }
    }
  }
  // Reached when the text ends with brackets still open, so a reply cut short gives no id even if
  // one was read.
  return std::nullopt;
}

// Each member may hold any JSON value, and an absent one reads as null. Even {} or an empty array
// is accepted; only a fourth array element fails.
Result<ServerCapabilities, std::string> read_server_capabilities(const JsonValue& value) {
  TRY_READ(reader, RecordReader::open(value, "struct ServerCapabilities", "", 3));
  TRY_READ(tools, reader.any(0, "tools"));
  TRY_READ(resources, reader.any(1, "resources"));
  TRY_READ(prompts, reader.any(2, "prompts"));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return ServerCapabilities{std::move(tools), std::move(resources), std::move(prompts)};
}

Result<ServerCapabilities, std::string> read_server_capabilities_tree(const JsonNode& node) {
  TRY_READ(capabilities, read_server_capabilities(node.to_value()));
  // The indexes and names must match those in read_server_capabilities, because the node is looked
  // up separately from the value.
  capabilities.tools = written_member_value(std::move(capabilities.tools), member_node(node, 0, "tools"));
  capabilities.resources = written_member_value(std::move(capabilities.resources), member_node(node, 1, "resources"));
  capabilities.prompts = written_member_value(std::move(capabilities.prompts), member_node(node, 2, "prompts"));
  return capabilities;
}

Result<ToolDefinition, std::string> read_tool_definition(const JsonValue& value) {
  // Only the name is needed, so ["x"] is a complete tool with an empty description and a null
  // schema. The array text therefore appears only for an empty array.
  TRY_READ(reader, RecordReader::open(value, "struct ToolDefinition", "struct ToolDefinition with 3 elements", 3));
  TRY_READ(name, reader.text(0, "name", Presence::required));
  TRY_READ(description, reader.text(1, "description", Presence::defaulted));
  TRY_READ(input_schema, reader.any(2, "input_schema", "inputSchema"));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return ToolDefinition{std::move(name), std::move(description), std::move(input_schema)};
}

Result<std::vector<ToolDefinition>, std::string> read_tool_definitions(const JsonValue& value) {
  return read_list<ToolDefinition>(value, read_tool_definition);
}

Result<std::vector<ToolDefinition>, std::string> read_tool_definitions_tree(const JsonNode& node) {
  // Each schema keeps its numbers as written, while the other fields are plain strings and need
  // nothing from the tree.
  TRY_READ(tools, read_tool_definitions(node.to_value()));
  // Read, so the node is a list of as many entries.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    tools[i].input_schema = written_member_value(std::move(tools[i].input_schema),
                                                 member_node(node.items[i], 2, "input_schema", "inputSchema"));
  }
  return tools;
}

Result<McpResource, std::string> read_mcp_resource(const JsonValue& value) {
  TRY_READ(reader, RecordReader::open(value, "struct McpResource", "struct McpResource with 4 elements", 4));
  TRY_READ(uri, reader.text(0, "uri", Presence::required));
  TRY_READ(name, reader.text(1, "name", Presence::required));
  TRY_READ(description, reader.text(2, "description", Presence::defaulted));
  // An object may leave this out, but an optional member must exist in an array, so the array form
  // needs exactly four elements, the last possibly null.
  TRY_READ(mime_type, reader.optional_text(3, "mime_type", "mimeType"));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return McpResource{std::move(uri), std::move(name), std::move(description), std::move(mime_type)};
}

Result<std::vector<McpResource>, std::string> read_mcp_resources(const JsonValue& value) {
  return read_list<McpResource>(value, read_mcp_resource);
}

Result<ResourceContents, std::string> read_resource_content(const JsonValue& value) {
  TRY_READ(reader,
           RecordReader::open(value, "struct ResourceContents", "struct ResourceContents with 3 elements", 3));
  TRY_READ(uri, reader.text(0, "uri", Presence::required));
  TRY_READ(mime_type, reader.optional_text(1, "mime_type", "mimeType"));
  TRY_READ(text, reader.optional_text(2, "text"));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  ResourceContents contents{std::move(uri), std::move(mime_type), std::move(text), std::nullopt};
  // Binary contents come only in the object form.
  if (value.is_object()) {
    // The blob is looked up outside the reader, which knows three members only, so a fourth array
    // element fails in finish() instead of being taken as a blob. Null counts as absent.
    if (auto it = value.find("blob"); it != value.end() && !it->is_null()) {
      if (!it->is_string()) return fail(detail::invalid_type(*it, "a string"));
      contents.blob = it->get<std::string>();
    }
  }
  return contents;
}

Result<std::vector<ResourceContents>, std::string> read_resource_contents(const JsonValue& value) {
  return read_list<ResourceContents>(value, read_resource_content);
}

Result<ReadResourceResult, std::string> read_read_resource_result(const JsonValue& value) {
  TRY_READ(reader,
           RecordReader::open(value, "struct ReadResourceResult", "struct ReadResourceResult with 1 element", 1));
  TRY_READ(contents_value, reader.member(0, "contents", Presence::required));
  // A null or an object here fails as not being a sequence; an empty array gives a result without
  // contents.
  TRY_READ(contents, read_resource_contents(*contents_value));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return ReadResourceResult{std::move(contents)};
}

Result<McpPromptArgument, std::string> read_mcp_prompt_argument(const JsonValue& value) {
  TRY_READ(reader,
           RecordReader::open(value, "struct McpPromptArgument", "struct McpPromptArgument with 3 elements", 3));
  TRY_READ(name, reader.text(0, "name", Presence::required));
  // Servers leave the description out of arguments that need none.
  TRY_READ(description, reader.text(1, "description", Presence::defaulted));
  // Left unset when absent or null, which stays distinct from false when the argument is written
  // again. In the array form the element must be present.
  TRY_READ(required, reader.optional_bool(2, "required"));
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return McpPromptArgument{std::move(name), std::move(description), required};
}

Result<std::vector<McpPromptArgument>, std::string> read_mcp_prompt_arguments(const JsonValue& value) {
  return read_list<McpPromptArgument>(value, read_mcp_prompt_argument);
}

Result<McpPrompt, std::string> read_mcp_prompt(const JsonValue& value) {
  TRY_READ(reader, RecordReader::open(value, "struct McpPrompt", "struct McpPrompt with 3 elements", 3));
  TRY_READ(name, reader.text(0, "name", Presence::required));
  TRY_READ(description, reader.text(1, "description", Presence::defaulted));
  TRY_READ(arguments_value, reader.member(2, "arguments", Presence::optional));
  McpPrompt prompt{std::move(name), std::move(description), std::nullopt};
  // No argument list and an empty one are kept apart: null or absent leaves the field unset, []
  // sets an empty vector, and to_json writes the member only in the second case.
  if (arguments_value != nullptr && !arguments_value->is_null()) {
    TRY_READ(arguments, read_mcp_prompt_arguments(*arguments_value));
    prompt.arguments = std::move(arguments);
  }
  if (auto too_long = reader.finish(); !too_long) return fail(std::move(too_long.error()));
  return prompt;
}

Result<std::vector<McpPrompt>, std::string> read_mcp_prompts(const JsonValue& value) {
  return read_list<McpPrompt>(value, read_mcp_prompt);
}

WrittenJson server_capabilities_to_json(const ServerCapabilities& capabilities) {
  JsonValue out = JsonValue::object();
  out["tools"] = capabilities.tools.value();
  out["resources"] = capabilities.resources.value();
  out["prompts"] = capabilities.prompts.value();
  // The text is built beside the value and must hold the same members. Splicing in each part's own
  // compact text keeps its numbers as written, which dumping the decoded value might not.
  std::string text = "{\"prompts\":" + compact_written_text(capabilities.prompts) + ",\"resources\":" +
                     compact_written_text(capabilities.resources) + ",\"tools\":" +
                     compact_written_text(capabilities.tools) + "}";
  // One part whose value is not exact makes the whole inexact.
  const bool exact = capabilities.prompts.value_exact() && capabilities.resources.value_exact() &&
                     capabilities.tools.value_exact();
  return WrittenJson::compact(std::move(out), std::move(text), exact);
}

WrittenJson to_json(const ToolDefinition& tool) {
  JsonValue out = JsonValue::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["input_schema"] = tool.input_schema.value();
  // The name and description are taken from the JSON value so that to_json_text quotes and escapes
  // them. The schema is written under input_schema even when it was read as inputSchema.
  std::string text = "{\"description\":" + to_json_text(out["description"]) + ",\"input_schema\":" +
                     compact_written_text(tool.input_schema) + ",\"name\":" + to_json_text(out["name"]) + "}";
  return WrittenJson::compact(std::move(out), std::move(text), tool.input_schema.value_exact());
}

JsonValue to_json(const McpResource& resource) {
  JsonValue out = JsonValue::object();
  out["uri"] = resource.uri;
  out["name"] = resource.name;
  out["description"] = resource.description;
  // An absent type is left out here, whereas the resource contents below write null for it.
  if (resource.mime_type) out["mime_type"] = *resource.mime_type;
  return out;
}

JsonValue to_json(const ResourceContents& contents) {
  JsonValue out = JsonValue::object();
  out["uri"] = contents.uri;
  // Type and text are present in every output, as null when unset, while blob appears only when
  // there is one.
  out["mime_type"] = contents.mime_type ? JsonValue(*contents.mime_type) : JsonValue();
  out["text"] = contents.text ? JsonValue(*contents.text) : JsonValue();
  if (contents.blob) out["blob"] = *contents.blob;
  return out;
}

JsonValue to_json(const ReadResourceResult& result) {
  JsonValue contents = JsonValue::array();
  for (const auto& entry : result.contents) contents.push_back(to_json(entry));
  JsonValue out = JsonValue::object();
  out["contents"] = std::move(contents);
  return out;
}

JsonValue to_json(const McpPromptArgument& argument) {
  JsonValue out = JsonValue::object();
  out["name"] = argument.name;
  out["description"] = argument.description;
  if (argument.required) out["required"] = *argument.required;
  return out;
}

JsonValue to_json(const McpPrompt& prompt) {
  JsonValue out = JsonValue::object();
  out["name"] = prompt.name;
  out["description"] = prompt.description;
  if (prompt.arguments) {
    JsonValue arguments = JsonValue::array();
    for (const auto& argument : *prompt.arguments) arguments.push_back(to_json(argument));
    out["arguments"] = std::move(arguments);
  }
  return out;
}

namespace {

// ,"method":<method>[,"params":<params>]} : the end of a request in either order of members.
std::string method_and_params(std::string_view method, const std::optional<WrittenJson>& params) {
  // Starts with a comma and closes the brace, so the caller must supply an open object that
  // already has a member.
  std::string text = ",\"method\":" + to_json_text(JsonValue(std::string(method)));
  if (params) text += ",\"params\":" + compact_written_text(*params);
  text += '}';
  return text;
}

}  // namespace

// Id 7 and method "ping" without params give {"jsonrpc":"2.0","id":7,"method":"ping"}. The text is
// assembled by hand, which fixes the member order and keeps the params' numbers as written.
std::string request_text(std::uint64_t id, std::string_view method, const std::optional<WrittenJson>& params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + method_and_params(method, params);
}

// The same request with its members in alphabetical order: id, jsonrpc, method, params. Only the
// first two differ in place from request_text.
std::string sorted_request_text(std::uint64_t id, std::string_view method, const std::optional<WrittenJson>& params) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"" + method_and_params(method, params);
}

// There is no id member, which is what marks a JSON-RPC message as a notification that gets no
// reply.
JsonValue notification_json(std::string_view method, const std::optional<JsonValue>& params) {
  JsonValue out = JsonValue::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  if (params) out["params"] = *params;
  return out;
}

JsonValue method_not_found_json(const JsonValue& id) {
  JsonValue error = JsonValue::object();
  // The code JSON-RPC reserves for an unknown method.
  error["code"] = -32601;
  error["message"] = "Method not found";
  JsonValue out = JsonValue::object();
  out["jsonrpc"] = "2.0";
  // The id goes back with the type it came in, string or number, so that the sender can match the
  // answer.
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

}  // namespace tryx::mcp
