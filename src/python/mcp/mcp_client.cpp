// McpClient: starting or reaching an MCP server, the handshake, tools, resources, prompts, restart, health.
#include "python/mcp/mcp_client.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/written_json_read.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/frame/written_json_py.hpp"

namespace tryx::python {

using JsonAwaitable = asio::awaitable<Result<ObjectBuilder, ErrorValue>>;

// Turns the optional argument into client options: when it is absent the defaults stand, otherwise
// only the request timeout changes. Both ways of making a client below call this first, so a bad
// number fails before a process is started or a client is made.
Result<mcp::ClientOptions, ErrorValue> client_options(std::optional<float> timeout_secs) {
  mcp::ClientOptions options;
  if (!timeout_secs) return options;
  // The finite test is needed for NaN, which compares false with every number and would slip past
  // the second test; it also stops infinity, which has no millisecond count.
  if (!std::isfinite(*timeout_secs) || *timeout_secs <= 0) {
    return fail(value_error("timeout_secs must be a positive number of seconds"));
  }
  // Rounded up, so that a tiny positive timeout cannot become zero: 0.0004 seconds is 0.4 ms and
  // gives 1 ms, while 1.5 seconds gives 1500 ms.
  options.request_timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(*timeout_secs * 1000.0)));
  return options;
}

// Only packs the value: the builder owns it, so it stays valid after the coroutine that returned
// it has ended, and no Python object is made until the builder runs.
ObjectBuilder json_result(JsonValue value) {
  return ObjectBuilder([value = std::move(value)]() { return json_value_to_py(value); });
}

// A separate overload because this value also carries its text, which the plain JSON conversion
// would not see.
ObjectBuilder json_result(WrittenJson value) {
  return ObjectBuilder([value = std::move(value)]() { return written_json_to_py(value); });
}

asio::awaitable<Result<std::shared_ptr<mcp::McpClient>, mcp::McpError>> spawn_stdio_client(mcp::StdioCommand command,
                                                                                            mcp::ClientOptions options) {
  // The references hold because both parameters live in this coroutine's frame, which stays
  // suspended at the co_await until the step is done. The step moves the command away, so it can
  // run only once.
  auto start = [&command, &options] { return mcp::McpClient::spawn(std::move(command), options); };
  co_return co_await run_blocking(std::move(start));
}

namespace {

// The written forms of the records, as a list; with its text when a record holds a server's values (numbers as
// written).
template <class T>
WrittenJson json_list(const std::vector<T>& items) {
  // The list and its text are built side by side and must get the same items in the same order,
  // since the result presents one as the written form of the other.
  JsonValue list = JsonValue::array();
  std::string text = "[";
  bool exact = true;
  for (const auto& item : items) {
    WrittenJson written = mcp::to_json(item);
    // Longer than the opening bracket means that an item has already been written: items 1 and 2
    // give [1 and then [1,2] once closed, while an empty vector gives [].
    if (text.size() > 1) text += ',';
    text += compact_written_text(written);
    // One item whose value is not exact makes the whole list inexact, and later items cannot turn
    // it back.
    exact = exact && written.value_exact();
    // Moves the value out of the record, so its text and its exactness have to be read first.
    list.push_back(std::move(written).value());
  }
  text += ']';
  return WrittenJson::compact(std::move(list), std::move(text), exact);
}

PyObject* mcp_client_spawn(std::string command, std::vector<std::string> args, std::optional<float> timeout_secs) {
  auto options = client_options(timeout_secs);
  // Raised at the call itself, before an awaitable exists; a failure to start the process is
  // reported through the awaitable instead.
  if (!options) return raise(options.error());
  return spawn_awaitable([command = mcp::StdioCommand{std::move(command), std::move(args)},
                          options = *options]() -> JsonAwaitable {
    // Made before its co_await (the co_await rule in common/runtime.hpp).
    auto spawning = spawn_stdio_client(std::move(command), options);
    auto client = co_await std::move(spawning);
    if (!client) co_return fail(core_error(client.error()));
    // The Python object is made by the builder, not in the coroutine. The client handle is moved
    // into the builder and from there into the object, hence mutable. The stdio flag is what makes
    // a forked copy refuse calls.
    co_return ObjectBuilder([client = std::move(client).value()]() mutable {
      return new_object<McpClient>(McpClient{std::move(client), /*stdio=*/true});
    });
  });
}

// Returns the client object directly, not an awaitable as spawn does. The stdio flag keeps its
// default of false, so a forked copy may go on using the client.
PyObject* mcp_client_connect_http(std::string url, std::optional<float> timeout_secs) {
  auto options = client_options(timeout_secs);
  if (!options) return raise(options.error());
  return new_object<McpClient>(McpClient{mcp::McpClient::connect_http(std::move(url), *options)});
}

// The coroutine captures its own shared handle instead of self, so the client stays alive if
// Python drops the object while the call is running. The other awaitable methods do the same.
PyObject* mcp_client_initialize(const McpClient& self) {
  return spawn_awaitable([client = self.client]() -> JsonAwaitable {
    auto capabilities = co_await client->initialize();
    if (!capabilities) co_return fail(core_error(capabilities.error()));
    co_return json_result(mcp::server_capabilities_to_json(*capabilities));
  });
}

PyObject* mcp_client_list_tools(const McpClient& self) {
  return spawn_awaitable([client = self.client]() -> JsonAwaitable {
    auto tools = co_await client->list_tools();
    if (!tools) co_return fail(core_error(tools.error()));
    co_return json_result(json_list(*tools));
  });
}

PyObject* mcp_client_call_tool(const McpClient& self, std::string name, std::string arguments) {
  // Read before anything is sent, so that a malformed text raises at the call; the text goes as written.
  std::string error;
  auto parsed = read_written_json(arguments, &error);
  // The reader's own message becomes the ValueError, and no awaitable is created.
  if (!parsed) return raise(value_error(error));
  return spawn_awaitable([client = self.client, name = std::move(name),
                          arguments = std::move(*parsed)]() mutable -> JsonAwaitable {
    // Name and arguments are moved out of the closure, so it has to be mutable and serves a single
    // call.
    auto result = co_await client->call_tool(std::move(name), std::move(arguments));
    if (!result) co_return fail(core_error(result.error()));
    co_return json_result(std::move(result).value());
  });
}

PyObject* mcp_client_list_resources(const McpClient& self) {
  return spawn_awaitable([client = self.client]() -> JsonAwaitable {
    auto resources = co_await client->list_resources();
    if (!resources) co_return fail(core_error(resources.error()));
    co_return json_result(json_list(*resources));
  });
}

PyObject* mcp_client_read_resource(const McpClient& self, std::string uri) {
  return spawn_awaitable([client = self.client, uri = std::move(uri)]() mutable -> JsonAwaitable {
    auto contents = co_await client->read_resource(std::move(uri));
    if (!contents) co_return fail(core_error(contents.error()));
    co_return json_result(mcp::to_json(*contents));
  });
}

PyObject* mcp_client_list_prompts(const McpClient& self) {
  return spawn_awaitable([client = self.client]() -> JsonAwaitable {
    auto prompts = co_await client->list_prompts();
    if (!prompts) co_return fail(core_error(prompts.error()));
    co_return json_result(json_list(*prompts));
  });
}

// Answers with the capabilities that the restart returned, in the same form as initialize, so a
// caller can replace what it kept from before.
PyObject* mcp_client_restart(const McpClient& self) {
  return spawn_awaitable([client = self.client]() -> JsonAwaitable {
    auto capabilities = co_await client->restart();
    if (!capabilities) co_return fail(core_error(capabilities.error()));
    co_return json_result(mcp::server_capabilities_to_json(*capabilities));
  });
}

// Answers at once, without an awaitable, and fills every field from a single health() result
// instead of asking again for each.
JsonValue mcp_client_health_status(const McpClient& self) {
  mcp::HealthStatus health = self.client->health();
  JsonValue status = JsonValue::object();
  // The error key exists only in the Failed state, so a reader must test for it; a failure without
  // a text gives an empty string.
  if (health.state == mcp::ConnectionState::Failed) status["error"] = health.failure.value_or("");
  // Always null, like last_ping below: the keys are present but carry no measurement.
  status["idle_duration"] = nullptr;
  status["initialized"] = health.initialized;
  // Unlike error, this key is always present, with null when no error is recorded.
  status["last_error"] = health.last_error ? JsonValue(*health.last_error) : JsonValue();
  status["last_ping"] = nullptr;
  status["restart_count"] = health.restart_count;
  status["state"] = mcp::connection_state_text(health.state);
  return status;
}

constexpr const char* kClassDoc =
    "A Python-accessible MCP client.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "client = await McpClient.spawn(\"npx\", [\"-y\", \"@modelcontextprotocol/server-everything\"])\n"
    "await client.initialize()\n"
    "tools = await client.list_tools()\n"
    "result = await client.call_tool(\"echo\", '{\"message\": \"hello\"}')\n"
    "```\n";

// The argument names follow the order of the C++ parameters, self left out, so a changed signature
// needs its entry changed too. The two static methods make the client that the others work on.
ClassSpec mcp_client_spec() {
  ClassSpec spec = class_spec<McpClient>("McpClient");
  spec.doc = kClassDoc;
  spec.methods = {
      static_method<&mcp_client_spawn>("spawn", {"command", "args", optional("timeout_secs")},
                                       "Spawn a new MCP server process.\n\n"
                                       "Args:\n    command: the program to start\n    args: its arguments\n"
                                       "    timeout_secs: how long one request may wait for its reply (60 unless set)"),
      static_method<&mcp_client_connect_http>(
          "connect_http", {"url", optional("timeout_secs")},
          "Connect to an MCP server via HTTP (Streamable HTTP transport).\n\n"
          "Args:\n    url: the server's MCP endpoint\n"
          "    timeout_secs: how long one request may wait for its reply (60 unless set)"),
      method<&mcp_client_initialize>("initialize", {}, "Initialize the MCP connection."),
      method<&mcp_client_list_tools>("list_tools", {}, "List available tools from the MCP server."),
      method<&mcp_client_call_tool>("call_tool", {"name", "arguments"},
                                    "Call an MCP tool by name with the given arguments.\n\n"
                                    "Args:\n    name: the server's tool name\n    arguments: a JSON text"),
      method<&mcp_client_list_resources>("list_resources", {},
                                         "List available resources from the MCP server.\n\nReturns:\n"
                                         "    List of dicts, each with keys: uri, name, description, mime_type"),
      method<&mcp_client_read_resource>("read_resource", {"uri"},
                                        "Read a resource by URI.\n\nArgs:\n    uri: Resource URI\n\nReturns:\n"
                                        "    dict with key \"contents\" \u2014 list of {uri, mime_type, text}"),
      method<&mcp_client_list_prompts>("list_prompts", {},
                                       "List available prompts from the MCP server.\n\nReturns:\n"
                                       "List of dicts, each with keys: name, description, arguments"),
      method<&mcp_client_restart>("restart", {}, "Restart the MCP client connection."),
      method<&mcp_client_health_status>("health_status", {}, "Get detailed health status of the MCP client."),
  };
  return spec;
}

}  // namespace

// An empty answer lets the call go ahead. The decision rests on the flag alone, so a new way of
// making a client over a child process must set it too.
std::optional<ErrorValue> McpClient::refusal_in_forked_copy() const {
  if (!stdio) return std::nullopt;
  return core_error(mcp::forked_copy_error());
}

TRYX_DEFINE_CLASS(McpClient, mcp_client_spec);

}  // namespace tryx::python
