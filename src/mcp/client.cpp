// The MCP client session: request ids and time limits, the handshake, listings, tool calls and restart.
#include "mcp/client.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/json_tree.hpp"
#include "common/runtime.hpp"
#include "common/written_json_read.hpp"
#include "logging/log.hpp"
#include "mcp/stdio_transport.hpp"

namespace tryx::mcp {
namespace {

constexpr const char* kLogTarget = "tryx::mcp::client";

// The fallback capabilities of a server whose reply declares none.
ServerCapabilities fallback_capabilities() {
  return ServerCapabilities{JsonValue(false), JsonValue(false), JsonValue(false)};
}

// The list value of one page: the member `member` of an object result, otherwise the whole result.
const JsonValue& page_items(const JsonValue& result, const char* member) {
  if (result.is_object()) {
    if (auto it = result.find(member); it != result.end()) return *it;
  }
  return result;
}

// The records of every page: each page's `member`, or the whole result when it has none; pages without a
// result list nothing.
template <class T>
Result<std::vector<T>, McpError> read_pages(const std::vector<std::optional<WrittenJson>>& pages, const char* member,
                                            Result<std::vector<T>, std::string> (*read)(const JsonValue&)) {
  std::vector<T> records;
  for (const auto& result : pages) {
    if (!result) continue;
    auto page = read(page_items(result->value(), member));
    if (!page) return fail(McpError::protocol(std::move(page.error())));
    for (auto& record : *page) records.push_back(std::move(record));
  }
  return records;
}

// The result a request's reply carries: the server's error as Server, a reply without one as Protocol.
Result<WrittenJson, McpError> reply_result(JsonRpcResponse reply) {
  if (reply.error) return fail(McpError::server(reply.error->code, reply.error->message));
  if (!reply.result) return fail(McpError::protocol("No result in response"));
  return std::move(*reply.result);
}

// The member `name` of a result object read by `read` from the result's tree, so that its values keep the text of
// their numbers (from the decoded value when the result has no text); nullopt when the result has no such member.
template <class T>
std::optional<Result<T, std::string>> read_result_member(const WrittenJson& result, const char* name,
                                                         Result<T, std::string> (*read_tree)(const JsonNode&),
                                                         Result<T, std::string> (*read_value)(const JsonValue&)) {
  if (!result.value().is_object()) return std::nullopt;
  auto member = result.value().find(name);
  if (member == result.value().end()) return std::nullopt;
  if (auto tree = tree_of(result)) {
    if (const JsonNode* node = tree->member(name)) return read_tree(*node);
  }
  return read_value(*member);
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

std::string timeout_text(std::uint64_t id, std::string_view method, std::chrono::milliseconds timeout) {
  return "no reply to request id=" + std::to_string(id) + " method=" + std::string(method) + " within " +
         limit_text(timeout);
}

const char* connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Reconnecting:
      return "reconnecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Failed:
      return "failed";
  }
  return "disconnected";
}

JsonValue initialize_params() {
  JsonValue params = JsonValue::object();
  params["capabilities"] = JsonValue::object();
  params["clientInfo"] = {{"name", "quorvel-agent"}, {"version", "1.0.0"}};
  params["protocolVersion"] = "2025-03-26";
  return params;
}

Result<WrittenJson, McpError> check_tool_call_error(WrittenJson written) {
  const JsonValue& result = written.value();
  if (!result.is_object()) return written;
  auto flag = result.find("isError");
  if (flag == result.end() || !flag->is_boolean() || !flag->get<bool>()) return written;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      if (auto text = item.find("text"); text != item.end() && text->is_string()) {
        return fail(McpError::protocol(text->get<std::string>()));
      }
    }
  }
  if (auto error = result.find("error"); error != result.end() && error->is_string()) {
    return fail(McpError::protocol(error->get<std::string>()));
  }
  return fail(McpError::protocol("MCP tool call returned isError=true"));
}

McpClient::McpClient(std::shared_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(options) {}

Result<std::shared_ptr<McpClient>, McpError> McpClient::spawn(StdioCommand command, ClientOptions options) {
  auto transport = StdioTransport::spawn(std::move(command));
  if (!transport) return fail(std::move(transport.error()));
  return std::make_shared<McpClient>(std::move(transport).value(), options);
}

McpClient::InProcess& McpClient::in_process() const {
  return in_process_.get([this] { return InProcess(made_.made_here()); });
}

asio::awaitable<Result<void, McpError>> McpClient::own_connection(bool handshake_too) {
  InProcess& here = in_process();
  if (here.connected.load(std::memory_order_acquire)) [[likely]] co_return Result<void, McpError>{};
  auto turn = co_await here.connecting.lock();
  if (here.connected.load(std::memory_order_acquire)) co_return Result<void, McpError>{};
  if (handshake_too && transport_->fresh_in_forked_copy() && handshake_begun_.load()) {
    TRYX_DEBUG(kLogTarget, "forked copy: opening a session of its own");
    // A failed handshake leaves the copy unconnected: its next request tries again.
    auto made = co_await handshake();
    if (!made) co_return fail(std::move(made.error()));
    // Forked during a restart, the copy has its session all the same.
    initialized_.store(true);
  }
  here.connected.store(true, std::memory_order_release);
  co_return Result<void, McpError>{};
}

asio::awaitable<Result<JsonRpcResponse, McpError>> McpClient::request(std::string method,
                                                                      std::optional<WrittenJson> params) {
  if (auto refused = transport_->refusal_here()) co_return fail(std::move(*refused));
  auto own = co_await own_connection(true);
  if (!own) co_return fail(std::move(own.error()));
  co_return co_await send(std::move(method), std::move(params));
}

asio::awaitable<Result<JsonRpcResponse, McpError>> McpClient::send(std::string method,
                                                                   std::optional<WrittenJson> params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto reply = co_await transport_->exchange(id, std::move(method), std::move(params), options_.request_timeout);
  if (!reply && reply.error().is_server_gone()) connection_lost_.store(true);
  co_return reply;
}

asio::awaitable<Result<ServerCapabilities, McpError>> McpClient::initialize() {
  // A copy's own connection comes first: a parent's handshake is made again on it before this one is refused.
  auto own = co_await own_connection(true);
  if (!own) co_return fail(std::move(own.error()));
  // Before `initialized_` is set: a copy forked from there on opens a session of its own.
  handshake_begun_.store(true);
  if (initialized_.exchange(true)) co_return fail(McpError::initialization_failed("Already initialized"));
  co_return co_await handshake();
}

asio::awaitable<Result<ServerCapabilities, McpError>> McpClient::handshake() {
  auto reply = co_await send("initialize", initialize_params());
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->error) co_return fail(McpError::initialization_failed(reply->error->message));

  ServerCapabilities capabilities = fallback_capabilities();
  if (reply->result) {
    auto read = read_result_member<ServerCapabilities>(*reply->result, "capabilities", read_server_capabilities_tree,
                                                       read_server_capabilities);
    if (read && !*read) co_return fail(McpError::protocol(std::move(read->error())));
    if (read) capabilities = std::move(*read).value();
  }
  {
    InProcess& here = in_process();
    std::lock_guard lock(here.mutex);
    here.capabilities = capabilities;
  }
  // Servers refuse the notification with a null "params": it has none.
  auto notice = notification_json("notifications/initialized", std::nullopt);
  auto sent = co_await transport_->notify(std::move(notice));
  if (!sent) co_return fail(std::move(sent.error()));
  co_await transport_->session_started();
  co_return capabilities;
}

asio::awaitable<Result<std::vector<std::optional<WrittenJson>>, McpError>> McpClient::list_pages(std::string method) {
  std::vector<std::optional<WrittenJson>> pages;
  // The cursors sent so far, and the pages taken (by their text), so that a server that hands out a cursor again
  // is not asked for ever and a page that comes twice is listed once.
  std::vector<std::string> cursors;
  std::vector<std::string> taken;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < options_.max_pages; ++page) {
    std::optional<JsonValue> params;
    if (cursor) {
      params = JsonValue::object();
      (*params)["cursor"] = *cursor;
      cursors.push_back(std::move(*cursor));
      cursor.reset();
    }
    auto reply = co_await request(method, std::move(params));
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->error) co_return fail(McpError::server(reply->error->code, reply->error->message));
    if (reply->result && reply->result->value().is_object()) {
      const JsonValue& result = reply->result->value();
      // An empty cursor ends the listing as an absent one does.
      if (auto next = result.find("nextCursor"); next != result.end() && next->is_string() &&
                                                  !next->get_ref<const std::string&>().empty()) {
        cursor = next->get<std::string>();
      }
    }
    // A page that comes again carries the cursor it came with before, which ends the listing below.
    std::string text = reply->result ? reply->result->json_text() : std::string();
    if (std::find(taken.begin(), taken.end(), text) == taken.end()) {
      taken.push_back(std::move(text));
      pages.push_back(std::move(reply->result));
    }
    if (!cursor) co_return pages;
    if (std::find(cursors.begin(), cursors.end(), *cursor) != cursors.end()) {
      TRYX_WARN(kLogTarget, "{}: the server gave the cursor \"{}\" again; the listing ends there", method, *cursor);
      co_return pages;
    }
  }
  TRYX_WARN(kLogTarget, "{}: stopped after {} pages; the rest of the listing is left out", method, options_.max_pages);
  co_return pages;
}

asio::awaitable<Result<std::vector<ToolDefinition>, McpError>> McpClient::list_tools() {
  auto pages = co_await list_pages("tools/list");
  if (!pages) co_return fail(std::move(pages.error()));
  std::vector<ToolDefinition> tools;
  for (const auto& result : *pages) {
    // A page without a result object or without "tools" lists nothing.
    if (!result) continue;
    auto read = read_result_member<std::vector<ToolDefinition>>(*result, "tools", read_tool_definitions_tree,
                                                                 read_tool_definitions);
    if (!read) continue;
    if (!*read) co_return fail(McpError::protocol(std::move(read->error())));
    for (auto& tool : **read) tools.push_back(std::move(tool));
  }
  co_return tools;
}

asio::awaitable<Result<WrittenJson, McpError>> McpClient::call_tool(std::string name, WrittenJson arguments) {
  // The params keep the arguments' compact text, so that a number no JsonValue holds goes as written;
  // "arguments" comes before "name", as a JsonValue object lists them.
  std::string text =
      "{\"arguments\":" + compact_written_text(arguments) + ",\"name\":" + to_json_text(JsonValue(name)) + "}";
  JsonValue params = JsonValue::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments).value();
  auto reply = co_await request("tools/call", WrittenJson::compact(std::move(params), std::move(text)));
  if (!reply) co_return fail(std::move(reply.error()));
  auto result = reply_result(std::move(reply).value());
  if (!result) co_return fail(std::move(result.error()));
  co_return check_tool_call_error(std::move(result).value());
}

asio::awaitable<Result<std::vector<McpResource>, McpError>> McpClient::list_resources() {
  auto pages = co_await list_pages("resources/list");
  if (!pages) co_return fail(std::move(pages.error()));
  co_return read_pages<McpResource>(*pages, "resources", read_mcp_resources);
}

asio::awaitable<Result<ReadResourceResult, McpError>> McpClient::read_resource(std::string uri) {
  JsonValue params = JsonValue::object();
  params["uri"] = std::move(uri);
  auto reply = co_await request("resources/read", std::move(params));
  if (!reply) co_return fail(std::move(reply.error()));
  auto result = reply_result(std::move(reply).value());
  if (!result) co_return fail(std::move(result.error()));
  auto read = read_read_resource_result(result->value());
  if (!read) co_return fail(McpError::protocol(std::move(read.error())));
  co_return std::move(read).value();
}

asio::awaitable<Result<std::vector<McpPrompt>, McpError>> McpClient::list_prompts() {
  auto pages = co_await list_pages("prompts/list");
  if (!pages) co_return fail(std::move(pages.error()));
  co_return read_pages<McpPrompt>(*pages, "prompts", read_mcp_prompts);
}

asio::awaitable<Result<ServerCapabilities, McpError>> McpClient::restart() {
  if (auto refused = transport_->refusal_here()) co_return fail(std::move(*refused));
  // A copy's restart makes a new connection anyway: no handshake on the way.
  auto own = co_await own_connection(false);
  if (!own) co_return fail(std::move(own.error()));
  InProcess& here = in_process();
  {
    std::lock_guard lock(here.mutex);
    here.state = ConnectionState::Reconnecting;
    here.failure.reset();
    here.capabilities.reset();
  }
  restart_count_.fetch_add(1);
  // Before `initialized_` goes: a copy forked from here on opens a session of its own.
  handshake_begun_.store(true);
  initialized_.store(false);
  auto outcome = co_await reconnect_and_initialize();
  std::lock_guard lock(here.mutex);
  if (outcome) {
    here.state = ConnectionState::Connected;
    here.last_error.reset();
  } else {
    const std::string text = outcome.error().display();
    here.state = ConnectionState::Failed;
    here.failure = text;
    here.last_error = text;
  }
  co_return outcome;
}

asio::awaitable<Result<ServerCapabilities, McpError>> McpClient::reconnect_and_initialize() {
  auto fresh = co_await transport_->reconnect();
  if (!fresh) {
    // As after a handshake that failed: only another restart runs one again.
    initialized_.store(true);
    co_return fail(std::move(fresh.error()));
  }
  connection_lost_.store(false);
  co_return co_await initialize();
}

asio::awaitable<Result<void, McpError>> McpClient::recover() {
  // A copy forked from the process whose child the server is neither waits for that process's restart nor restarts
  // its server.
  if (auto refused = transport_->refusal_here()) co_return fail(std::move(*refused));
  auto turn = co_await in_process().recover_lock.lock();
  if (!connection_lost_.load()) co_return Result<void, McpError>{};
  auto restarted = co_await restart();
  if (!restarted) co_return fail(std::move(restarted.error()));
  co_return Result<void, McpError>{};
}

HealthStatus McpClient::health() const {
  HealthStatus status;
  {
    InProcess& here = in_process();
    std::lock_guard lock(here.mutex);
    status.state = here.state;
    status.failure = here.failure;
    status.last_error = here.last_error;
  }
  status.initialized = initialized_.load();
  status.restart_count = restart_count_.load();
  return status;
}

std::optional<ServerCapabilities> McpClient::capabilities() const {
  InProcess& here = in_process();
  std::lock_guard lock(here.mutex);
  return here.capabilities;
}

}  // namespace tryx::mcp
