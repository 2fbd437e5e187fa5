// How the callable server answers one query: reading the request, the four methods, and the replies.
#pragma once

#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "common/result.hpp"
#include "react/tool.hpp"
#include "rpc/records.hpp"
#include "rpc/server.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::rpc {

// How the serving loop met a query: answered already (how that went), or a request for a task of its own.
using QueryIntake = std::variant<Result<void, bus::BusError>, AgentRpcRequest>;

// Reads one query and answers at once what needs no waiting: a query without payload or with a payload that is
// no TextPayload gets an error reply with the reason as plain text, a request that cannot be read a failure
// response ("invalid request JSON: ..."), "tool/list" its list and an unknown method "unsupported method".
// Hands back the request of a run, a streamed run or a tool call. A failed answer is for the log; the querier
// has been told when possible.
QueryIntake take_rpc_query(const zenoh::Query& query, const ServedAgent& served);

// Answers a request that take_rpc_query handed back: a response or, for "stream/run", its sequence of
// responses. The query is released right after its last reply, so that the querier hears the end before this
// task tidies up. Fails with why the query could not be answered as it should (for the log).
asio::awaitable<Result<void, bus::BusError>> answer_rpc_request(zenoh::Query query, const ServedAgent& served,
                                                                AgentRpcRequest request);

// Writes the response, encodes it as a TextPayload and sends it as a reply on the endpoint.
Result<void, bus::BusError> reply_rpc_response(const zenoh::Query& query, const std::string& endpoint,
                                               const AgentRpcResponse& response);

// Runs the agent's tool registered under exactly `name` for a peer on the bus the way a run calls it: the
// tool-call plugins, the BeforeToolCall hooks, the tool on the pool for user code, the result plugins and
// the AfterToolCall hooks. Nothing runs for a name that no tool has ("Tool not found: <name>"), the empty
// name included, nor for arguments that are not a JSON object ("Invalid input: args must be a JSON object, not
// a JSON string"). The tool is given the arguments' text as the peer wrote it, and its result keeps the text the
// tool wrote. Fails with the text the peer is told (a ToolError's display text, or a hook's stop).
asio::awaitable<Result<react::ToolOutput, std::string>> call_tool_for_peer(const agent::Agent& agent, std::string name,
                                                                            react::ToolArguments args);

}  // namespace tryx::rpc
