// Starting the callable server, its serving task, and the task of each query with the in-flight limit.
#include "rpc/server.hpp"

#include <algorithm>

#include "react/tool_registry.hpp"

#include "logging/log.hpp"
#include "rpc/requests.hpp"

namespace tryx::rpc {
namespace {

constexpr const char* kTarget = "agent::bus";

// Holds one place among the requests in flight for as long as a request task lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<ServedAgent> served) : served_(std::move(served)) {}
  InFlight(InFlight&& other) noexcept : served_(std::move(other.served_)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (served_) served_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }

  const ServedAgent& served() const noexcept { return *served_; }

 private:
  std::shared_ptr<ServedAgent> served_;
};

void log_failed_answer(const Result<void, bus::BusError>& answered) {
  if (!answered) TRYX_WARN(kTarget, "agent RPC query handling failed: {}", answered.error().display());
}

asio::awaitable<void> rpc_query_task(zenoh::Query query, AgentRpcRequest request, InFlight place) {
  auto answering = answer_rpc_request(std::move(query), place.served(), std::move(request));
  log_failed_answer(co_await std::move(answering));
}

// Receives the queries, answers those that need no waiting (the tool list, requests that cannot be read) right
// here, and gives each run and tool call a task of its own; ends when cancelled or when the channel closes.
asio::awaitable<void> rpc_server_loop(zenoh::FifoReceiver<zenoh::Query> queries, std::shared_ptr<ServedAgent> served) {
  const std::size_t limit = std::max<std::size_t>(served->options.max_in_flight, 1);
  for (;;) {
    auto received = co_await queries.recv_async();
    if (!received.has_item()) break;
    zenoh::Query query = std::move(*received.item);
    if (served->in_flight.fetch_add(1, std::memory_order_acq_rel) >= limit) {
      served->in_flight.fetch_sub(1, std::memory_order_acq_rel);
      auto refused = reply_rpc_response(
          query, served->endpoint,
          AgentRpcResponse::failure("server busy: " + std::to_string(limit) + " requests already in flight"));
      log_failed_answer(refused);
      continue;
    }
    InFlight place(served);
    QueryIntake intake = take_rpc_query(query, *served);
    if (auto* request = std::get_if<AgentRpcRequest>(&intake)) {
      spawn_task("agent RPC query", rpc_query_task(std::move(query), std::move(*request), std::move(place)));
    } else {
      log_failed_answer(std::get<Result<void, bus::BusError>>(intake));
    }
  }
}

// The served tools: the registry without the system tools (the shell tool) that the allow-list does not
// name. Runs build their engine and the model's tool list from the served copy's registry, and "tool/list"
// and "tool/call" read it, so a withheld tool is neither offered, listed nor run, whatever the method.
std::shared_ptr<react::ToolRegistry> served_tools(const react::ToolRegistry& registry,
                                                  const std::vector<std::string>& allowed) {
  auto permitted = [&](const auto& tool) {
    return tool->category() != "system" ||
           std::find(allowed.begin(), allowed.end(), std::string(tool->name())) != allowed.end();
  };
  auto served = std::make_shared<react::ToolRegistry>();
  // Names are unique in each map, so neither insert can fail.
  for (const auto& [name, tool] : registry.sync_tools())
    if (permitted(tool)) (void)served->insert(tool);
  for (const auto& [name, tool] : registry.async_tools())
    if (permitted(tool)) (void)served->insert_async(tool);
  return served;
}

// Every entry of the allow-list must name a system tool of the agent: a misspelt name would otherwise withhold
// the tool it meant without a word.
Result<void, react::AgentError> check_allowed_system_tools(const react::ToolRegistry* registry,
                                                           const std::vector<std::string>& allowed) {
  std::vector<std::string> system_tools;
  if (registry) {
    auto collect = [&](const auto& tools) {
      for (const auto& [name, tool] : tools)
        if (tool->category() == "system") system_tools.push_back(name);
    };
    collect(registry->sync_tools());
    collect(registry->async_tools());
  }
  for (const auto& entry : allowed) {
    if (std::find(system_tools.begin(), system_tools.end(), entry) != system_tools.end()) continue;
    std::sort(system_tools.begin(), system_tools.end());
    std::string known;
    for (const auto& name : system_tools) known += (known.empty() ? "'" : ", '") + name + "'";
    return fail(react::AgentError::configuration("allow_system_tools names no system tool of this agent: '" + entry +
                                                 "' (" + (known.empty() ? "it has none" : "its system tools: " + known) +
                                                 ")"));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<AgentServer>, react::AgentError> AgentServer::start(std::string endpoint,
                                                                           zenoh::Session session,
                                                                           std::shared_ptr<agent::Agent> agent,
                                                                           ServerOptions options) {
  auto checked = check_allowed_system_tools(agent->tool_registry.get(), options.allowed_system_tools);
  if (!checked) return fail(std::move(checked).error());
  // Requests the serving task has not yet taken are refused beyond the channel's room as beyond the in-flight
  // limit, without holding up the messaging layer's thread.
  auto when_full = [endpoint](const zenoh::Query& query) {
    log_failed_answer(reply_rpc_response(
        query, endpoint,
        AgentRpcResponse::failure("server busy: " + std::to_string(zenoh::kFifoCapacity) + " requests are waiting")));
  };
  auto declared = session.declare_queryable(endpoint, std::move(when_full));
  if (!declared) return fail(react::AgentError::bus(declared.error().message));
  // The copy is the server's own: the agent it came from keeps its registry.
  if (agent->tool_registry) agent->tool_registry = served_tools(*agent->tool_registry, options.allowed_system_tools);
  auto served = std::make_shared<ServedAgent>();
  served->endpoint = std::move(endpoint);
  served->agent = std::move(agent);
  served->options = std::move(options);
  auto server = std::make_unique<AgentServer>(served, std::move(session));
  server->task_ = spawn_task("agent RPC server", rpc_server_loop(declared->queries(), std::move(served)));
  server->queryable_.emplace(std::move(*declared));
  return server;
}

AgentServer::~AgentServer() {
  // Withdrawn here rather than by the task when it next wakes, so that no query reaches this server once
  // it is released (a new server on the same endpoint answers alone).
  queryable_.reset();
  task_.cancel();
}

}  // namespace tryx::rpc
