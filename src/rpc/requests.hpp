// How the callable server answers one query: reading the request, the four methods, and the replies.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "rpc/records.hpp"
#include "rpc/server.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::rpc {

// Answers one query: a query without payload or with a payload that is no TextPayload gets an error reply
// with the reason as plain text, a request that cannot be read gets a failure response ("invalid request
// JSON: ..."), and every request a response or, for "stream/run", its sequence of responses. Fails with
// why the query could not be answered as it should (for the log); the querier has been told when possible.
asio::awaitable<Result<void, bus::BusError>> handle_rpc_query(const zenoh::Query& query, const ServedAgent& served);

// Writes the response, encodes it as a TextPayload and sends it as a reply on the endpoint.
Result<void, bus::BusError> reply_rpc_response(const zenoh::Query& query, const std::string& endpoint,
                                               const AgentRpcResponse& response);

// Runs the agent's tool registered under exactly `name` for a peer on the bus the way a run calls it: the
// tool-call plugins, the BeforeToolCall hooks, the tool on the pool for user code, the result plugins and
// the AfterToolCall hooks. Nothing runs for a name that no tool has ("Tool not found: <name>"), the empty
// name included. Fails with the text the peer is told (a ToolError's display text, or a hook's stop).
asio::awaitable<Result<JsonValue, std::string>> call_tool_for_peer(const agent::Agent& agent, std::string name,
                                                                   JsonValue args);

}  // namespace tryx::rpc
