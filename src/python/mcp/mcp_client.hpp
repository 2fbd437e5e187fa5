// The McpClient class: one shared MCP client session, used from Python directly.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "common/result.hpp"
#include "common/json.hpp"
#include "mcp/client.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/error_value.hpp"

namespace tryx::python {

// No borrow state: the client guards itself, so any number of calls may share the object.
struct McpClient {
  std::shared_ptr<mcp::McpClient> client;
  static constexpr bool frozen = true;
  // Releasing the last handle ends a stdio server's child.
  static constexpr bool release_without_gil = true;
};

TRYX_DECLARE_CLASS(McpClient);

// The client options of an optional `timeout_secs` argument: a positive, finite number of seconds, else
// ValueError naming the argument.
Result<mcp::ClientOptions, ErrorValue> client_options(std::optional<float> timeout_secs);

// Resolves the awaitable with the Python form of a JSON value (built on the completion thread).
ObjectBuilder json_result(JsonValue value);

// Starts a stdio server's child on the blocking pool (starting a process blocks); sends nothing yet.
asio::awaitable<Result<std::shared_ptr<mcp::McpClient>, mcp::McpError>> spawn_stdio_client(mcp::StdioCommand command,
                                                                                            mcp::ClientOptions options);

}  // namespace tryx::python
