// The client side of agent RPC: one bus query per request, its reply as a value or its replies as a stream.
//
// A client names one served agent by its endpoint (a key expression, used as given) and keeps a share of the
// bus's session. Every query carries an explicit time-out, so that a run longer than the messaging layer's
// default query time-out (10 s) is not cut off; a query that does end at its time-out reports it in words.
//
//   rpc::AgentRpcClient client("agents/helper", session, rpc::call_timeout_for(settings));
//   auto answer = co_await client.call({std::string(rpc::kLlmRun), "Summarise the log", {}, {}});
//   // answer: the response's result ({"text": ...}), or ToolError::Failed with the reason
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "react/errors.hpp"
#include "rpc/records.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::rpc {

// The shortest time-out a client waits for an answer, whatever the agent's limits say.
inline constexpr std::chrono::milliseconds kMinimumCallTimeout = std::chrono::minutes(5);

// How long an agent run may take with these settings: every step waiting its whole LLM time limit, plus a
// minute for tools and the bus, and never less than kMinimumCallTimeout (11 minutes for the default
// settings: 10 steps of 60 s).
std::chrono::milliseconds call_timeout_for(const agent::AgentConfig& settings) noexcept;

// One item of a streamed exchange: a reply text, or the failure that ends the stream.
using ReplyItem = Result<std::string, react::ToolError>;

// The replies of one streamed query, read in arrival order. Releasing it drops the replies still to come.
// One reader at a time.
class ReplyStream {
 public:
  explicit ReplyStream(zenoh::FifoReceiver<zenoh::Reply> replies) : replies_(std::move(replies)) {}

  // The next reply text; a ToolError item for an error reply or a payload that is no TextPayload, after
  // which the stream ends; nothing once the query has ended.
  asio::awaitable<std::optional<ReplyItem>> next();

 private:
  zenoh::FifoReceiver<zenoh::Reply> replies_;
  bool ended_ = false;
};

// Carries request texts to the endpoint as bus queries. Read-only after construction; any number of calls
// may run at once from any tasks, each with its own query.
class RpcTransport {
 public:
  using CallDone = std::function<void(Result<std::string, react::ToolError>)>;

  RpcTransport(std::string endpoint, zenoh::Session session, std::chrono::milliseconds timeout)
      : endpoint_(std::move(endpoint)), session_(std::move(session)), timeout_(timeout) {}

  // One query, sent at once; `done` gets the text of the first successful reply once the query has ended,
  // exactly once, on a messaging thread (or the thread of a replier in this process), or here when the query
  // cannot be sent. `done` must not block. Failures: "Serialization error: ..." (request too large, reply not a
  // TextPayload), "Session error: ..." (the query could not be sent), "Query error: ..." (no successful reply:
  // the first error reply's text, such as a served handler's "Handler error: ...", else "Timeout" when the
  // query ended at its time-out, else the no-replies text).
  void start_call(std::string_view request, CallDone done) const;
  // The same exchange awaited, reading the query's replies as start_call does (bus::FirstReply). A cancelled wait
  // ends at once, as a call that heard nothing.
  asio::awaitable<Result<std::string, react::ToolError>> call(std::string_view request) const;

  // One query whose replies (not consolidated) are handed on as they arrive.
  Result<std::unique_ptr<ReplyStream>, react::ToolError> call_stream(std::string_view request) const;

  const std::string& endpoint() const noexcept { return endpoint_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  std::string endpoint_;
  zenoh::Session session_;
  std::chrono::milliseconds timeout_;
};

// A client of one served agent. Cheap to copy (copies share the transport).
class AgentRpcClient {
 public:
  AgentRpcClient(std::string endpoint, zenoh::Session session, std::chrono::milliseconds timeout = kMinimumCallTimeout)
      : transport_(std::make_shared<const RpcTransport>(std::move(endpoint), std::move(session), timeout)) {}

  const std::string& endpoint() const noexcept { return transport_->endpoint(); }
  const std::shared_ptr<const RpcTransport>& transport() const noexcept { return transport_; }

  // Sends the request and answers the response's result (null when it has none) with its numbers as written,
  // or fails with the transport's failure, "invalid response JSON: ...", or the response's error ("remote
  // error" when it has none). Every failure is ToolError::Failed.
  asio::awaitable<Result<WrittenJson, react::ToolError>> call(const AgentRpcRequest& request) const;
  // As call(), answered through `done` (see RpcTransport::start_call).
  using CallDone = std::function<void(Result<WrittenJson, react::ToolError>)>;
  void start_call(const AgentRpcRequest& request, CallDone done) const;

 private:
  std::shared_ptr<const RpcTransport> transport_;
};

// The result of a response: its "result" when ok (null when absent), else its error ("remote error").
Result<WrittenJson, react::ToolError> result_of(AgentRpcResponse response);

}  // namespace tryx::rpc
