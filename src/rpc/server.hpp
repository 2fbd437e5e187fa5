// The agent's callable server: an agent served on a bus endpoint, answering agent RPC requests.
//
// The server keeps one copy of the agent, made when it was started. Each request runs on a copy of its own
// (its conversation a copy of the served one, nothing written back), so concurrent callers never see or
// erase each other's tasks. Every query gets an answer: a request that cannot be read gets an error reply,
// and a request over the server's in-flight limit, or one that finds 256 requests still waiting to be taken, is
// refused at once. The served agent has no system tool
// (the shell tool) that the options do not name: peers on the bus cannot reach it through any method.
//
//   rpc::ServerOptions options;
//   options.allowed_system_tools = {"bash"};           // the shell tool stays served
//   auto server = rpc::AgentServer::start("agents/helper", session, agent::fork_agent(agent), options);
//   // serving until `server` is released
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "react/agent_error.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::rpc {

// Requests one server answers at once unless told otherwise.
inline constexpr std::size_t kDefaultMaxInFlight = 64;

struct ServerOptions {
  // Tools of the "system" category (the shell tool) that the served agent keeps; the others are left out of
  // its registry, so no run offers them to the model and neither "tool/list" nor "tool/call" sees them. Each
  // entry must name a system tool of the agent.
  std::vector<std::string> allowed_system_tools;
  // Requests answered at once; a request beyond it gets a failure response without being run. At least 1.
  std::size_t max_in_flight = kDefaultMaxInFlight;
};

// What the serving task and every request task share; it lives until the last of them ends.
struct ServedAgent {
  std::string endpoint;
  std::shared_ptr<agent::Agent> agent;
  ServerOptions options;
  std::atomic<std::size_t> in_flight{0};
};

class AgentServer {
 public:
  // Declares the queryable on `endpoint` (used as given) and starts serving `agent`, the server's own copy,
  // whose registry it replaces by the served tools (see ServerOptions). An allow-list entry that names no
  // system tool of the agent fails with AgentError::Configuration "allow_system_tools names no system tool of
  // this agent: 'x' (its system tools: 'bash')"; a key expression or a declaration the messaging layer refuses
  // fails with AgentError::Bus carrying its text; either way nothing is served.
  static Result<std::unique_ptr<AgentServer>, react::AgentError> start(std::string endpoint, zenoh::Session session,
                                                                       std::shared_ptr<agent::Agent> agent,
                                                                       ServerOptions options = {});

  // Withdraws the declaration and stops the serving task; requests already running go on to their end.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  const std::string& endpoint() const noexcept { return served_->endpoint; }
  // Requests being answered now.
  std::size_t in_flight() const noexcept { return served_->in_flight.load(); }

  // Not for direct use: servers are made by start().
  AgentServer(std::shared_ptr<ServedAgent> served, zenoh::Session session)
      : served_(std::move(served)), session_(std::move(session)) {}

 private:
  std::shared_ptr<ServedAgent> served_;
  zenoh::Session session_;
  std::optional<zenoh::Queryable> queryable_;
  TaskHandle task_;
};

}  // namespace tryx::rpc
