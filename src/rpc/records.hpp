// The agent RPC wire format: the request and response records, their compact JSON text, the method names,
// and the result objects the server sends (stream events, tool list entries).
//
// Every exchange is one bus query: its payload is one request, and each reply carries one response.
//
//   AgentRpcRequest request{"tool/call", std::nullopt, "add", JsonValue{{"a", 1}}};
//   std::string text = write_request(request);   // {"method":"tool/call","task":null,"tool_name":"add","args":{"a":1}}
//   auto back = read_request(text);               // the same record, or a JsonError with its position
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"
#include "react/errors.hpp"

namespace tryx::rpc {

// Absent optional members are written as null, and a null that is read means absent.
struct AgentRpcRequest {
  std::string method;
  std::optional<std::string> task;
  std::optional<std::string> tool_name;
  std::optional<WrittenJson> args;  // written with its numbers as the caller wrote them
};

struct AgentRpcResponse {
  bool ok = false;
  std::optional<WrittenJson> result;  // written with its numbers as the tool (or the run) wrote them
  std::optional<std::string> error;

  static AgentRpcResponse success(WrittenJson result) { return {true, std::move(result), std::nullopt}; }
  static AgentRpcResponse failure(std::string error) { return {false, std::nullopt, std::move(error)}; }
};

// The method names a request may carry; the server also accepts the underscore forms of the two runs.
inline constexpr std::string_view kLlmRun = "llm/run";
inline constexpr std::string_view kStreamRun = "stream/run";
inline constexpr std::string_view kToolList = "tool/list";
inline constexpr std::string_view kToolCall = "tool/call";

enum class Method { llm_run, stream_run, tool_list, tool_call, unsupported };

// The whole text compared, case-sensitively: "llm/run" or "llm_run", "stream/run" or "stream_run",
// "tool/list", "tool/call"; anything else is unsupported.
Method method_of(std::string_view name) noexcept;

// Compact JSON: the record's members in field order, every key present; nested objects list their keys
// sorted, and a request's "args" and a response's "result" keep their numbers as written. Strings escape only
// '"', '\\' and control characters; invalid UTF-8 is replaced.
std::string write_request(const AgentRpcRequest& request);
std::string write_response(const AgentRpcResponse& response);

// Reads a record from an object (members in any order, other keys skipped, a field twice refused) or from
// an array of every field in order; only white space may follow. Errors carry the position. A request's
// "args" and a response's "result" keep their compact text, numbers as written (one beyond a double's range
// reads as an infinity, as Python's json.loads reads it).
Result<AgentRpcRequest, JsonError> read_request(std::string_view text);
Result<AgentRpcResponse, JsonError> read_response(std::string_view text);

// A reply text as a response; a failure is ToolError::Failed "invalid response JSON: <error>".
Result<AgentRpcResponse, react::ToolError> decode_rpc_response(std::string_view text);

// The result of a streamed reply: {"event": {...}} with the event's members.
JsonValue text_event(std::string text);
// A tool call's event keeps its arguments' numbers as written.
WrittenJson tool_call_event(std::string name, WrittenJson args, std::optional<std::string> id);
JsonValue done_event(std::string text);
JsonValue stopped_event(std::string text);

// One element of the "tools" array that "tool/list" answers; its schema keeps the numbers as the tool wrote them.
WrittenJson tool_list_entry(std::string name, std::string description, const WrittenJson& parameters);
// The result of "tool/list": {"tools": [entries...]}, each entry's numbers as written.
WrittenJson tool_list_result(std::vector<WrittenJson> entries);

}  // namespace tryx::rpc
