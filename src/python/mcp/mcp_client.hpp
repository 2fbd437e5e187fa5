// The McpClient class: one shared MCP client session, used from Python directly.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"
#include "mcp/client.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/error_value.hpp"

namespace tryx::python {

// No borrow state: the client guards itself, so any number of calls may share the object.
struct McpClient {
  std::shared_ptr<mcp::McpClient> client;
  // A stdio server is a child of the process that started it; an HTTP server is anyone's to reach.
  bool stdio = false;
  static constexpr bool frozen = true;
  // Releasing the last handle ends a stdio server's child.
  static constexpr bool release_without_gil = true;

  // Inherited through a fork, an HTTP client keeps working (the copy's calls run on the copy's own runtime and
  // connections, in an MCP session of its own); a stdio client's server belongs to the parent, so every call fails.
  std::optional<ErrorValue> refusal_in_forked_copy() const;
};

TRYX_DECLARE_CLASS(McpClient);

// The client options of an optional `timeout_secs` argument: a positive, finite number of seconds, else
// ValueError naming the argument.
Result<mcp::ClientOptions, ErrorValue> client_options(std::optional<float> timeout_secs);

// Resolves the awaitable with the Python form of a JSON value (built on the completion thread); of a value read
// with its text, what json.loads gives of it, numbers as written.
ObjectBuilder json_result(JsonValue value);
ObjectBuilder json_result(WrittenJson value);

// Starts a stdio server's child on the blocking pool (starting a process blocks); sends nothing yet.
asio::awaitable<Result<std::shared_ptr<mcp::McpClient>, mcp::McpError>> spawn_stdio_client(mcp::StdioCommand command,
                                                                                            mcp::ClientOptions options);

}  // namespace tryx::python
