// The remote tools: choosing the request from the model's arguments, running the remote call to its end on
// the calling thread, folding a streamed run into one result, and registering the tools on an agent.
#include "rpc/remote_tool.hpp"

#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/runtime.hpp"
#include "common/written_json_read.hpp"

namespace tryx::rpc {
namespace {

using react::ToolError;
using react::ToolResult;

const std::string* string_member(const JsonValue& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto member = args.find(key);
  if (member == args.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

bool has_member(const JsonValue& args, const char* key) { return args.is_object() && args.contains(key); }

// "missing 'task'" for a text member that is absent or null; given as another kind, the refusal says so, as
// the model can mend that.
ToolError missing_text(const JsonValue& args, const char* key) {
  std::string text = std::string("missing '") + key + "'";
  if (args.is_object()) {
    auto member = args.find(key);
    if (member != args.end() && !member->is_null()) {
      text += std::string(": '") + key + "' must be text (a JSON string), not a JSON " + member->type_name();
    }
  }
  return ToolError::failed(std::move(text));
}

asio::awaitable<void> store_result(asio::awaitable<ToolResult> work, std::optional<ToolResult>* out) {
  out->emplace(co_await std::move(work));
}

// Drives `work` to its end on a runtime of its own on this thread. A stop request cancels it (the pending
// wait ends and the query with it).
ToolResult block_on(asio::awaitable<ToolResult> work, std::stop_token stop) {
  asio::io_context runtime(1);
  std::optional<ToolResult> out;
  std::exception_ptr escaped;
  asio::cancellation_signal cancel;
  asio::co_spawn(runtime, store_result(std::move(work), &out),
                 asio::bind_cancellation_slot(cancel.slot(), [&escaped](std::exception_ptr error) { escaped = error; }));
  std::stop_callback on_stop(stop, [&runtime, &cancel] {
    asio::post(runtime, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  });
  runtime.run();
  if (out) return std::move(*out);
  if (escaped && !detail::is_cancellation(escaped)) return fail(ToolError::failed(detail::describe(escaped)));
  return fail(ToolError::failed("remote call cancelled"));
}

asio::awaitable<ToolResult> remote_call(AgentRpcClient client, AgentRpcRequest request) {
  auto calling = client.call(request);
  auto called = co_await std::move(calling);
  if (!called) co_return fail(std::move(called).error());
  co_return std::move(called).value();
}

// "[tool_call] name=<name> id=<id or empty> args=<compact JSON, numbers as written>"
std::string tool_call_chunk(const WrittenJson& event) {
  const std::string* name = string_member(event.value(), "name");
  const std::string* id = string_member(event.value(), "id");
  auto args = written_member(event, "args");
  return "[tool_call] name=" + (name ? *name : std::string()) + " id=" + (id ? *id : std::string()) +
         " args=" + (args ? compact_written_text(*args) : std::string("{}"));
}

// Collects the text pieces and tool calls of a streamed run into {"chunks": [...], "text": ...}.
class StreamFold {
 public:
  void text(const std::string& piece) {
    chunks_.push_back(piece);
    text_ += piece;
  }
  void tool_call(const WrittenJson& event) { chunks_.push_back(tool_call_chunk(event)); }
  JsonValue result() && {
    JsonValue result = JsonValue::object();
    result["chunks"] = std::move(chunks_);
    result["text"] = std::move(text_);
    return result;
  }

 private:
  JsonValue chunks_ = JsonValue::array();
  std::string text_;
};

// Reads one successful streamed result into the fold; true when it ends the run.
bool fold_result(const WrittenJson& written, StreamFold& fold) {
  const JsonValue& result = written.value();
  if (!result.is_object()) return false;
  if (auto event = result.find("event"); event != result.end() && event->is_object()) {
    const std::string* type = string_member(*event, "type");
    if (!type) return false;
    if (*type == "text") {
      if (const std::string* piece = string_member(*event, "text")) fold.text(*piece);
      return false;
    }
    if (*type == "tool_call") {
      fold.tool_call(written_member(written, "event").value());
      return false;
    }
    // The server's two final events; a stopped run keeps what it produced.
    return *type == "done" || *type == "stopped";
  }
  // A plain answer instead of events: its text, or its chunks, is the whole run.
  if (const std::string* text = string_member(result, "text")) {
    fold.text(*text);
    return true;
  }
  if (auto chunks = result.find("chunks"); chunks != result.end() && chunks->is_array()) {
    for (const auto& chunk : *chunks) {
      if (chunk.is_string()) fold.text(chunk.get_ref<const std::string&>());
    }
    return true;
  }
  return false;
}

asio::awaitable<ToolResult> remote_stream(AgentRpcClient client, AgentRpcRequest request) {
  auto stream = client.transport()->call_stream(write_request(request));
  if (!stream) co_return fail(std::move(stream).error());
  StreamFold fold;
  for (;;) {
    auto reading = (*stream)->next();
    auto item = co_await std::move(reading);
    // A run that ends without its final event was cut off (the server went away, or the query timed out).
    if (!item) co_return fail(ToolError::failed("stream/run ended before the remote run finished"));
    if (!*item) co_return fail(std::move(*item).error());
    auto response = decode_rpc_response(item->value());
    if (!response) co_return fail(std::move(response).error());
    if (!response->ok) co_return fail(ToolError::failed(response->error.value_or("remote error")));
    if (response->result && fold_result(*response->result, fold)) co_return std::move(fold).result();
  }
}

Result<void, react::ToolExecError> register_remote(agent::Agent& agent, std::string tool_name, std::string endpoint,
                                                   zenoh::Session session, std::chrono::milliseconds timeout,
                                                   RemoteAgentTool::Reach reach) {
  AgentRpcClient client(std::move(endpoint), std::move(session), timeout);
  return agent::register_tool(agent, std::make_shared<RemoteAgentTool>(std::move(tool_name), std::move(client), reach));
}

}  // namespace

Result<AgentRpcRequest, ToolError> remote_request_for(const react::ToolArguments& written) {
  const JsonValue& args = written.value();
  std::string method;
  if (const std::string* named = string_member(args, "method")) {
    method = *named;
  } else if (has_member(args, "tool_name")) {
    method = kToolCall;
  } else if (has_member(args, "task")) {
    method = kLlmRun;
  } else {
    method = kToolList;
  }

  AgentRpcRequest request;
  if (method == kLlmRun || method == "llm_run" || method == kStreamRun || method == "stream_run") {
    const std::string* task = string_member(args, "task");
    if (!task) return fail(missing_text(args, "task"));
    request.method = method_of(method) == Method::llm_run ? kLlmRun : kStreamRun;
    request.task = *task;
  } else if (method == kToolList) {
    request.method = kToolList;
  } else if (method == kToolCall) {
    const std::string* tool_name = string_member(args, "tool_name");
    if (!tool_name) return fail(missing_text(args, "tool_name"));
    request.method = kToolCall;
    request.tool_name = *tool_name;
    auto call_args = written_member(written, "args");
    request.args = call_args ? std::move(*call_args) : react::ToolArguments(JsonValue::object());
  } else {
    return fail(ToolError::failed("method must be one of: llm/run, stream/run, tool/list, tool/call"));
  }
  return request;
}

std::string RemoteAgentTool::description() const {
  if (reach_ == Reach::single_tool)
    return "Call tool '" + name_ + "' served on the bus at endpoint '" + client_.endpoint() + "'";
  return "Call remote agent via bus endpoint '" + client_.endpoint() +
         "' using method=llm/run/stream/run/tool/list/tool/call";
}

// Nothing is required: without members the call lists the remote tools. "args" has no type because a remote
// tool may take any JSON value.
const JsonValue& remote_agent_parameters() {
  static const JsonValue schema = {
      {"type", "object"},
      {"properties",
       {{"task",
         {{"type", "string"},
          {"description", "The task for the remote agent, in plain words; it runs the task and returns its answer."}}},
        {"method",
         {{"type", "string"},
          {"enum", {kLlmRun, kStreamRun, kToolList, kToolCall}},
          {"description",
           "What to ask of the remote agent: llm/run runs the task and returns {\"text\": answer}; stream/run runs "
           "it streamed and returns the collected text; tool/list lists the remote agent's tools; tool/call calls "
           "one of them. Optional: tool_name means tool/call, task means llm/run, neither means tool/list."}}},
        {"tool_name",
         {{"type", "string"}, {"description", "For tool/call: the name of the remote agent's tool to call."}}},
        {"args", {{"description", "For tool/call: the arguments for that tool, usually a JSON object."}}}}}};
  return schema;
}

JsonValue RemoteAgentTool::parameters() const {
  return reach_ == Reach::single_tool ? JsonValue::object() : remote_agent_parameters();
}

ToolResult RemoteAgentTool::execute_written(const react::ToolArguments& args, std::stop_token stop) const {
  if (reach_ == Reach::single_tool) {
    AgentRpcRequest request{std::string(kToolCall), std::nullopt, name_, args};
    return block_on(remote_call(client_, std::move(request)), stop);
  }
  auto request = remote_request_for(args);
  if (!request) return fail(std::move(request).error());
  if (request->method == kStreamRun) return block_on(remote_stream(client_, std::move(request).value()), stop);
  return block_on(remote_call(client_, std::move(request).value()), stop);
}

std::string python_tool_endpoint(std::string_view server_endpoint, std::string_view tool_name) {
  if (server_endpoint.starts_with("zenoh/")) server_endpoint.remove_prefix(6);
  std::string endpoint(server_endpoint);
  endpoint += '/';
  endpoint += tool_name;
  return endpoint;
}

Result<void, react::ToolExecError> add_remote_agent_tool(agent::Agent& agent, std::string tool_name,
                                                         std::string endpoint, zenoh::Session session,
                                                         std::chrono::milliseconds timeout) {
  return register_remote(agent, std::move(tool_name), std::move(endpoint), std::move(session), timeout,
                         RemoteAgentTool::Reach::agent);
}

Result<void, react::ToolExecError> add_python_tool(agent::Agent& agent, std::string tool_name,
                                                   std::string_view server_endpoint, zenoh::Session session,
                                                   std::chrono::milliseconds timeout) {
  std::string endpoint = python_tool_endpoint(server_endpoint, tool_name);
  return register_remote(agent, std::move(tool_name), std::move(endpoint), std::move(session), timeout,
                         RemoteAgentTool::Reach::single_tool);
}

}  // namespace tryx::rpc
