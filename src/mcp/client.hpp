// The MCP client session: one connection to one MCP server over a transport, its request ids, the
// initialize handshake, tools, resources and prompts, restart and the health fields.
//
//   auto client = McpClient::spawn({"npx", {"-y", "some-server"}}).value();
//   auto capabilities = co_await client->initialize();
//   auto tools = co_await client->list_tools();
//   auto result = co_await client->call_tool("echo", {{"message", "hi"}});
//
// Every request has a time limit (ClientOptions); a request that gets no reply within it fails with
// McpError::Timeout and the others go on. Held by a shared handle (the Python object, each agent tool of the
// server, each running operation); the connection ends when the last holder lets go.
//
// A client inherited through a fork never sends on its parent's connection: over HTTP the copy's first request
// opens a session of its own (the handshake again when the parent had begun one, a restart's included, then the
// request), and the parent's session is neither used nor ended there; a stdio server stays the parent's child and
// every request fails (forked_copy_error).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async_lock.hpp"
#include "common/json.hpp"
#include "common/per_process.hpp"
#include "common/process_stamp.hpp"
#include "common/result.hpp"
#include "mcp/error.hpp"
#include "mcp/records.hpp"
#include "mcp/stdio_connection.hpp"
#include "mcp/transport.hpp"

namespace tryx::mcp {

struct ClientOptions {
  // How long one request may wait for its reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // How many pages of one listing are followed before the rest is left out.
  std::size_t max_pages = 100;
};

enum class ConnectionState { Disconnected, Reconnecting, Connected, Failed };

// "disconnected", "reconnecting", "connected", "failed".
const char* connection_state_text(ConnectionState state);

struct HealthStatus {
  ConnectionState state = ConnectionState::Disconnected;
  // The failure a Failed state carries.
  std::optional<std::string> failure;
  bool initialized = false;
  std::optional<std::string> last_error;
  std::uint32_t restart_count = 0;
};

class McpClient {
 public:
  McpClient(std::shared_ptr<Transport> transport, ClientOptions options);

  // A server started as a child process; sends nothing yet.
  static Result<std::shared_ptr<McpClient>, McpError> spawn(StdioCommand command, ClientOptions options = {});
  // A streamable HTTP server at `url` (every trailing "/" removed); makes no connection yet.
  static std::shared_ptr<McpClient> connect_http(std::string url, ClientOptions options = {});

  // One request and its reply, whatever the reply holds. Ids are drawn from 1 upwards, one per request (in a
  // forked copy, from where the parent's count stood, on the copy's own session).
  asio::awaitable<Result<JsonRpcResponse, McpError>> request(std::string method, std::optional<WrittenJson> params);

  // The handshake: "initialize", then the notification "notifications/initialized". A second call without a
  // restart between fails with InitializationFailed("Already initialized") and sends nothing.
  asio::awaitable<Result<ServerCapabilities, McpError>> initialize();
  // Every tool of the server, following the pages of the listing (as every listing does: an empty cursor ends
  // it, a cursor the server gave before ends it with a warning, and a page that comes again is listed once).
  asio::awaitable<Result<std::vector<ToolDefinition>, McpError>> list_tools();
  // "tools/call" with the arguments' numbers as written; a result with "isError" true fails with Protocol
  // carrying the tool's error text.
  // The result keeps the text of the server's numbers.
  asio::awaitable<Result<WrittenJson, McpError>> call_tool(std::string name, WrittenJson arguments);
  asio::awaitable<Result<std::vector<McpResource>, McpError>> list_resources();
  asio::awaitable<Result<ReadResourceResult, McpError>> read_resource(std::string uri);
  asio::awaitable<Result<std::vector<McpPrompt>, McpError>> list_prompts();

  // A fresh connection (a new child for stdio, a new session for HTTP) and a new handshake.
  asio::awaitable<Result<ServerCapabilities, McpError>> restart();
  // True once a request found the server gone (its process ended, its HTTP session unknown): only a
  // restart brings it back.
  bool connection_lost() const noexcept { return connection_lost_.load(); }
  // Restarts a client whose server is gone; concurrent callers share one restart.
  asio::awaitable<Result<void, McpError>> recover();

  HealthStatus health() const;
  std::optional<ServerCapabilities> capabilities() const;
  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }
  const ClientOptions& options() const noexcept { return options_; }

 private:
  // What the client keeps per process (PerProcess): a forked copy starts with its own locks, health fields and
  // connection, since the parent's threads may hold the inherited locks and the connection is the parent's.
  struct InProcess {
    explicit InProcess(bool made_here) : connected(made_here) {}

    // False in a forked copy until its own connection is open (see own_connection); true where the client was
    // made.
    std::atomic<bool> connected;
    // The copy's first requests take turns to open its connection.
    AsyncLock connecting;
    AsyncLock recover_lock;

    std::mutex mutex;  // guards the four fields below, never held across an exchange
    std::optional<ServerCapabilities> capabilities;
    ConnectionState state = ConnectionState::Disconnected;
    std::optional<std::string> failure;
    std::optional<std::string> last_error;
  };
  InProcess& in_process() const;

  // The exchange itself, on whatever connection this process has.
  asio::awaitable<Result<JsonRpcResponse, McpError>> send(std::string method, std::optional<WrittenJson> params);
  // In a forked copy, before its first request: a transport that can (HTTP) gets a connection of its own, and when
  // the parent had made the handshake (and `handshake_too`), the copy makes it on that connection, so that the
  // request that follows goes out on the copy's own session. Where the client was made, nothing.
  asio::awaitable<Result<void, McpError>> own_connection(bool handshake_too);
  // "initialize" and "notifications/initialized"; stores the capabilities.
  asio::awaitable<Result<ServerCapabilities, McpError>> handshake();
  // The "result" values of every page of a listing, in order; `result` is absent when a page had none.
  asio::awaitable<Result<std::vector<std::optional<WrittenJson>>, McpError>> list_pages(std::string method);
  asio::awaitable<Result<ServerCapabilities, McpError>> reconnect_and_initialize();

  std::shared_ptr<Transport> transport_;
  ClientOptions options_;
  const ProcessStamp made_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> initialized_{false};
  // Set when the first handshake (an initialize or a restart) starts and never cleared: a forked copy then opens a
  // session of its own on first use, wherever the fork fell, even while a restart had `initialized_` cleared.
  std::atomic<bool> handshake_begun_{false};
  std::atomic<std::uint32_t> restart_count_{0};
  std::atomic<bool> connection_lost_{false};
  PerProcess<InProcess> in_process_;
};

// The params of the handshake: no client capabilities (the client serves none of the server's requests),
// clientInfo "quorvel-agent" 1.0.0, protocol version "2025-03-26".
JsonValue initialize_params();

// A "tools/call" result as it stands, or Protocol with the tool's error text when "isError" is true.
Result<WrittenJson, McpError> check_tool_call_error(WrittenJson result);

}  // namespace tryx::mcp
