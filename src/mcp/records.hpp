// The JSON-RPC messages the MCP client writes and reads, and the MCP records read out of results with the
// JSON forms in which they are handed on.
//
// Reading follows one set of rules for every record (record_reader.hpp): members by exact name, unknown
// members ignored, "missing field `x`" / "invalid type: <found>, expected <what>" failures, and the array
// form holding the members in order. Texts decoded from JSON end with " at line L column C"; records read
// from an already decoded value carry no position.
//
// A server's numbers reach Python and the model as json.loads reads what the server wrote: messages are read
// into the ordered tree (common/json_tree.hpp), which keeps every number's text and reads a number beyond a
// double's range as an infinity, and the values handed on (a result, declared capabilities, an input schema)
// are WrittenJson whose text is their compact text with the numbers as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"

namespace tryx {
struct JsonNode;  // common/json_tree.hpp
}  // namespace tryx

namespace tryx::mcp {

using ReadResult = std::string;  // the error text of a failed read

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<JsonValue> data;
};

// One message read from a server. `result` and `error` are absent when missing or null; `method` is set
// when the message is a request or notification of the server rather than a reply.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  JsonValue id;
  std::optional<WrittenJson> result;  // with its text when read from a server's message
  std::optional<JsonRpcError> error;
  std::optional<std::string> method;

  // The id as a request id: a JSON number written as a non-negative integer.
  std::optional<std::uint64_t> request_id() const;
};

struct ServerCapabilities {
  WrittenJson tools;
  WrittenJson resources;
  WrittenJson prompts;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  WrittenJson input_schema;
};

struct McpResource {
  std::string uri;
  std::string name;
  std::string description;
  std::optional<std::string> mime_type;
};

struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  // Binary contents, base64 as the server sent them.
  std::optional<std::string> blob;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};

struct McpPromptArgument {
  std::string name;
  std::string description;
  std::optional<bool> required;
};

struct McpPrompt {
  std::string name;
  std::string description;
  std::optional<std::vector<McpPromptArgument>> arguments;
};

// Deepest nesting read from a server: real tool input schemas and results nest far deeper than the limit
// for other outside text.
inline constexpr std::size_t kMaxMessageDepth = 512;

// One JSON text (a stdio line or an HTTP body) as a message; the error text ends with its position.
Result<JsonRpcResponse, std::string> parse_json_rpc_response(std::string_view text);
// The request id of a message text that does not decode (too deep, not UTF-8, a lone surrogate escape), so
// that the request it answers fails at once: the top-level "id" of a whole object written as a non-negative
// integer. None when the text is no whole object or names a top-level "method" (a server request is no reply).
std::optional<std::uint64_t> unreadable_reply_id(std::string_view text);
// The same from a decoded value; no position.
Result<JsonRpcResponse, std::string> read_json_rpc_response(const JsonValue& value);
// The same from a message's tree, as the transports read every message (one, an element of a batch, a server-sent
// event): the result keeps the text of its numbers.
Result<JsonRpcResponse, std::string> read_json_rpc_response_tree(const JsonNode& message);
// The tree of a value read with its text, to take it apart with the readers of trees below; nullopt without one.
std::optional<JsonNode> tree_of(const WrittenJson& json);

Result<JsonRpcError, std::string> read_json_rpc_error(const JsonValue& value);
Result<ServerCapabilities, std::string> read_server_capabilities(const JsonValue& value);
Result<ToolDefinition, std::string> read_tool_definition(const JsonValue& value);
Result<std::vector<ToolDefinition>, std::string> read_tool_definitions(const JsonValue& value);
// The same from a tree: the capabilities' values and the input schemas keep the text of their numbers.
Result<ServerCapabilities, std::string> read_server_capabilities_tree(const JsonNode& node);
Result<std::vector<ToolDefinition>, std::string> read_tool_definitions_tree(const JsonNode& node);
Result<McpResource, std::string> read_mcp_resource(const JsonValue& value);
Result<std::vector<McpResource>, std::string> read_mcp_resources(const JsonValue& value);
Result<ResourceContents, std::string> read_resource_content(const JsonValue& value);
Result<std::vector<ResourceContents>, std::string> read_resource_contents(const JsonValue& value);
Result<ReadResourceResult, std::string> read_read_resource_result(const JsonValue& value);
Result<McpPromptArgument, std::string> read_mcp_prompt_argument(const JsonValue& value);
Result<std::vector<McpPromptArgument>, std::string> read_mcp_prompt_arguments(const JsonValue& value);
Result<McpPrompt, std::string> read_mcp_prompt(const JsonValue& value);
Result<std::vector<McpPrompt>, std::string> read_mcp_prompts(const JsonValue& value);

// Written forms: the JSON objects handed on to callers (those holding a server's values with their numbers as
// written).
WrittenJson server_capabilities_to_json(const ServerCapabilities& capabilities);
WrittenJson to_json(const ToolDefinition& tool);
JsonValue to_json(const McpResource& resource);
JsonValue to_json(const ResourceContents& contents);
JsonValue to_json(const ReadResourceResult& result);
JsonValue to_json(const McpPromptArgument& argument);
JsonValue to_json(const McpPrompt& prompt);

// A request as one compact line, members in the order "jsonrpc", "id", "method", then "params" when given, its
// numbers as written (a tool call's arguments as the model or the caller wrote them).
std::string request_text(std::uint64_t id, std::string_view method, const std::optional<WrittenJson>& params);
// The same with the members in key order, "id", "jsonrpc", "method", "params", as a JsonValue object lists them.
std::string sorted_request_text(std::uint64_t id, std::string_view method, const std::optional<WrittenJson>& params);
// A notification: "jsonrpc" and "method", and "params" only when given (servers refuse a null "params").
JsonValue notification_json(std::string_view method, const std::optional<JsonValue>& params);
// The reply to a request of the server that the client does not serve: JSON-RPC "Method not found".
JsonValue method_not_found_json(const JsonValue& id);

}  // namespace tryx::mcp
