// Answering one agent RPC query: the request read from its payload, a run, a streamed run, the tool list or
// a tool call on a copy of the served agent, and the replies.
#include "rpc/requests.hpp"

#include <optional>
#include <variant>

#include "agent/stream_run.hpp"
#include "bus/text_payload.hpp"

namespace tryx::rpc {
namespace {

Result<void, bus::BusError> reply_error_text(const zenoh::Query& query, std::string_view text) {
  auto sent = query.reply_err(zenoh::bytes_of(text));
  if (!sent) return fail(bus::BusError::query(sent.error().message));
  return {};
}

// Each request works on a copy of its own: the served conversation as it was when the server started, so
// that no caller sees another's tasks, and nothing of the run is kept afterwards.
std::shared_ptr<agent::Agent> request_copy(const ServedAgent& served) { return agent::fork_agent(*served.agent); }

asio::awaitable<AgentRpcResponse> run_task(agent::Agent& copy, std::string task) {
  auto running = copy.run(std::move(task));
  auto answer = co_await std::move(running);
  if (!answer) co_return AgentRpcResponse::failure(answer.error().display());
  JsonValue result = JsonValue::object();
  result["text"] = std::move(answer).value();
  co_return AgentRpcResponse::success(std::move(result));
}

AgentRpcResponse list_tools(const ServedAgent& served) {
  std::vector<WrittenJson> entries;
  // Registries are never changed while shared, so the served copy's one can be read without a lock.
  if (const auto& registry = served.agent->tool_registry) {
    for (const auto& [name, tool] : registry->sync_tools())
      entries.push_back(tool_list_entry(name, tool->description(), tool->written_parameters()));
  }
  return AgentRpcResponse::success(tool_list_result(std::move(entries)));
}

// The answers that need no waiting: the tool list, and the refusal of a method that is not served.
AgentRpcResponse immediate_response(const ServedAgent& served, Method method) {
  if (method == Method::tool_list) return list_tools(served);
  return AgentRpcResponse::failure("unsupported method");
}

// Sends the last reply of a query and releases the query, which tells the querier that nothing follows.
Result<void, bus::BusError> reply_last(zenoh::Query query, const std::string& endpoint,
                                       const AgentRpcResponse& response) {
  return reply_rpc_response(query, endpoint, response);
}

asio::awaitable<AgentRpcResponse> call_tool(const ServedAgent& served, AgentRpcRequest request) {
  react::ToolArguments args = request.args ? std::move(*request.args) : react::ToolArguments(JsonValue::object());
  auto calling = call_tool_for_peer(*served.agent, request.tool_name.value_or(""), std::move(args));
  auto result = co_await std::move(calling);
  if (!result) co_return AgentRpcResponse::failure(std::move(result).error());
  co_return AgentRpcResponse::success(std::move(result).value());
}

// Streams a run: one reply per text piece and tool call as the run produces them, then one final reply
// (done, stopped, or the run's error). Each reply is sent before the next event is taken.
asio::awaitable<Result<void, bus::BusError>> stream_task(const zenoh::Query& query, const ServedAgent& served,
                                                         std::string task) {
  std::unique_ptr<agent::StreamRun> run = agent::StreamRun::start(request_copy(served), std::move(task));
  std::string text;
  bool finished = false;
  std::optional<bus::BusError> failure;
  auto send = [&](const AgentRpcResponse& response) {
    auto sent = reply_rpc_response(query, served.endpoint, response);
    if (!sent) failure = std::move(sent).error();
    return sent.ok();
  };
  agent::EventSink sink = [&](const react::AgentStreamEvent& event) -> asio::awaitable<bool> {
    if (const auto* piece = std::get_if<react::TextStreamEvent>(&event)) {
      text += piece->text;
      co_return send(AgentRpcResponse::success(text_event(piece->text)));
    }
    if (const auto* call = std::get_if<react::ToolCallStreamEvent>(&event)) {
      co_return send(AgentRpcResponse::success(tool_call_event(call->name, call->args, call->id)));
    }
    if (std::holds_alternative<react::ThinkingStreamEvent>(event)) co_return true;
    finished = true;
    if (std::holds_alternative<react::DoneStreamEvent>(event)) {
      send(AgentRpcResponse::success(done_event(text)));
    } else if (std::holds_alternative<react::StoppedStreamEvent>(event)) {
      send(AgentRpcResponse::success(stopped_event(text)));
    } else {
      send(AgentRpcResponse::failure(std::get<react::AgentErrorStreamEvent>(event).error.display()));
    }
    co_return false;
  };
  auto pumping = run->pump(std::move(sink));
  co_await std::move(pumping);
  if (!finished && !failure) send(AgentRpcResponse::success(done_event(text)));
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void, bus::BusError>{};
}

}  // namespace

Result<void, bus::BusError> reply_rpc_response(const zenoh::Query& query, const std::string& endpoint,
                                               const AgentRpcResponse& response) {
  auto encoded = bus::encode_payload_buffer(write_response(response));
  if (!encoded) return fail(bus::BusError::serialization(encoded.error().message));
  auto sent = query.reply(endpoint, std::move(*encoded));
  if (!sent) return fail(bus::BusError::query(sent.error().message));
  return {};
}

QueryIntake take_rpc_query(const zenoh::Query& query, const ServedAgent& served) {
  // Read from the pieces it arrived in: a large request is copied once, into its text.
  auto payload = query.payload_pieces();
  if (!payload) return reply_error_text(query, "No payload in query");
  auto text = bus::decode_payload(std::span<const std::span<const std::uint8_t>>(*payload));
  if (!text) {
    bus::BusError error = bus::BusError::serialization(text.error().message);
    // A peer that does not write TextPayloads could not read one either: the reason goes back as plain text.
    (void)reply_error_text(query, error.display());
    return Result<void, bus::BusError>(fail(std::move(error)));
  }
  auto request = read_request(*text);
  if (!request) {
    std::string reason = "invalid request JSON: " + request.error().display();
    (void)reply_rpc_response(query, served.endpoint, AgentRpcResponse::failure(reason));
    return Result<void, bus::BusError>(fail(bus::BusError::query(std::move(reason))));
  }
  const Method method = method_of(request->method);
  if (method == Method::tool_list || method == Method::unsupported)
    return reply_rpc_response(query, served.endpoint, immediate_response(served, method));
  return std::move(request).value();
}

asio::awaitable<Result<void, bus::BusError>> answer_rpc_request(zenoh::Query query, const ServedAgent& served,
                                                                AgentRpcRequest request) {
  const Method method = method_of(request.method);
  if (method == Method::stream_run) {
    auto streaming = stream_task(query, served, request.task.value_or(""));
    co_return co_await std::move(streaming);
  }
  // A run's copy outlives the reply: freeing its engine and conversation is no part of the caller's wait.
  std::shared_ptr<agent::Agent> copy;
  AgentRpcResponse response;
  if (method == Method::llm_run) {
    copy = request_copy(served);
    auto running = run_task(*copy, request.task.value_or(""));
    response = co_await std::move(running);
  } else if (method == Method::tool_call) {
    auto calling = call_tool(served, std::move(request));
    response = co_await std::move(calling);
  } else {
    response = immediate_response(served, method);
  }
  co_return reply_last(std::move(query), served.endpoint, response);
}

}  // namespace tryx::rpc
