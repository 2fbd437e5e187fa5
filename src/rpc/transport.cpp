// Agent RPC queries: the time-out of a call, the one-reply exchange, the streamed exchange and the client.
#include "rpc/transport.hpp"

#include <algorithm>
#include <span>

#include "bus/bus_error.hpp"
#include "bus/query.hpp"
#include "bus/text_payload.hpp"

namespace tryx::rpc {
namespace {

react::ToolError bus_failure(const bus::BusError& error) { return react::ToolError::failed(error.display()); }

zenoh::GetOptions query_options(std::chrono::milliseconds timeout, zenoh::Consolidation consolidation) {
  zenoh::GetOptions options;
  options.timeout = timeout;
  options.consolidation = consolidation;
  return options;
}

// The outcome of a one-reply exchange: a bus call's, except that a query cut by its time-out says so
// ("Query error: Timeout") where a bus call says that nothing answered.
Result<std::string, react::ToolError> exchange_outcome(bus::FirstReply heard) {
  if (!heard.first && !heard.refusal && heard.timed_out) return fail(bus_failure(bus::BusError::query("Timeout")));
  auto outcome = bus::call_outcome(std::move(heard));
  if (!outcome) return fail(bus_failure(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

std::chrono::milliseconds call_timeout_for(const agent::AgentConfig& settings) noexcept {
  // Clamped well below what a millisecond count can hold, so that absurd settings cannot overflow it.
  constexpr std::uint64_t kLongest = 7ULL * 24 * 3600;
  const std::uint64_t step = std::min(settings.timeout_secs, kLongest);
  const std::uint64_t steps = std::clamp<std::uint64_t>(settings.max_steps, 1, kLongest);
  const std::uint64_t seconds = std::min(step * steps, kLongest) + 60;
  return std::max(kMinimumCallTimeout, std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

asio::awaitable<std::optional<ReplyItem>> ReplyStream::next() {
  if (ended_) co_return std::nullopt;
  auto received = co_await replies_.recv_async();
  if (!received.has_item()) {
    ended_ = true;
    co_return std::nullopt;
  }
  const zenoh::Reply& reply = *received.item;
  if (!reply.ok) {
    ended_ = true;
    co_return ReplyItem(fail(bus_failure(bus::BusError::query(bus::error_reply_text(reply)))));
  }
  auto text = bus::decode_payload(reply.payload);
  if (!text) {
    ended_ = true;
    co_return ReplyItem(fail(react::ToolError::failed("decode response failed: " + text.error().message)));
  }
  co_return ReplyItem(std::move(*text));
}

asio::awaitable<Result<std::string, react::ToolError>> RpcTransport::call(std::string_view request) const {
  auto encoded = bus::encode_to_send(request);
  if (!encoded) co_return fail(bus_failure(encoded.error()));
  auto replies =
      session_.get(endpoint_, std::move(*encoded), query_options(timeout_, zenoh::Consolidation::automatic));
  if (!replies) co_return fail(bus_failure(bus::BusError::session(replies.error().message)));
  // The query has ended when its channel does (or the wait was cancelled: the query then ends unheard).
  bus::FirstReply heard;
  for (;;) {
    auto receiving = replies->recv_async();
    auto received = co_await std::move(receiving);
    if (!received.has_item()) break;
    const zenoh::Reply& reply = *received.item;
    const zenoh::BytesView payload(reply.payload);
    heard.hear(reply.ok, std::span(&payload, 1), reply.encoding);
  }
  co_return exchange_outcome(std::move(heard));
}

void RpcTransport::start_call(std::string_view request, CallDone done) const {
  auto encoded = bus::encode_to_send(request);
  if (!encoded) return done(fail(bus_failure(encoded.error())));
  auto shared_done = std::make_shared<CallDone>(std::move(done));
  auto started = bus::start_first_reply_get(session_, endpoint_, std::move(*encoded),
                                            query_options(timeout_, zenoh::Consolidation::automatic),
                                            [shared_done](bus::FirstReply heard) {
                                              (*shared_done)(exchange_outcome(std::move(heard)));
                                            });
  if (!started) (*shared_done)(fail(bus_failure(bus::BusError::session(started.error().message))));
}

Result<std::unique_ptr<ReplyStream>, react::ToolError> RpcTransport::call_stream(std::string_view request) const {
  auto encoded = bus::encode_to_send(request);
  if (!encoded) {
    // The refusal in a forked copy reads as the query's own failure would.
    const bus::BusError& error = encoded.error();
    if (error.kind() == bus::BusError::Kind::session) return fail(react::ToolError::failed(error.detail()));
    return fail(react::ToolError::failed("encode request failed: " + error.detail()));
  }
  // Every reply of the served agent shares one key, so consolidation must be off for all of them to arrive.
  auto replies = session_.get(endpoint_, std::move(*encoded), query_options(timeout_, zenoh::Consolidation::none));
  if (!replies) return fail(react::ToolError::failed(replies.error().message));
  return std::make_unique<ReplyStream>(std::move(*replies));
}

Result<WrittenJson, react::ToolError> result_of(AgentRpcResponse response) {
  if (!response.ok) return fail(react::ToolError::failed(response.error.value_or("remote error")));
  return response.result ? std::move(*response.result) : WrittenJson();
}

namespace {

Result<WrittenJson, react::ToolError> result_of_reply(Result<std::string, react::ToolError> reply) {
  if (!reply) return fail(std::move(reply).error());
  auto response = decode_rpc_response(*reply);
  if (!response) return fail(std::move(response).error());
  return result_of(std::move(response).value());
}

}  // namespace

asio::awaitable<Result<WrittenJson, react::ToolError>> AgentRpcClient::call(const AgentRpcRequest& request) const {
  const std::string text = write_request(request);
  auto calling = transport_->call(text);
  co_return result_of_reply(co_await std::move(calling));
}

void AgentRpcClient::start_call(const AgentRpcRequest& request, CallDone done) const {
  transport_->start_call(write_request(request), [done = std::move(done)](Result<std::string, react::ToolError> reply) {
    done(result_of_reply(std::move(reply)));
  });
}

}  // namespace tryx::rpc
