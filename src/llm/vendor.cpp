// The vendor clients' whole and streamed calls: conversion, POST, failure mapping, timing log lines.
#include "llm/vendor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "llm/convert.hpp"
#include "llm/duration_text.hpp"
#include "http/client.hpp"
#include "llm/stream_reader.hpp"
#include "common/env_setting.hpp"
#include "logging/log.hpp"

namespace tryx::llm {
namespace {

using Clock = std::chrono::steady_clock;

// OpenAi leaves the switch for the final return, which also serves a value outside the enum.
// Having no default label lets the compiler warn when a new vendor is not handled.
const char* log_target(Vendor vendor) {
  switch (vendor) {
    case Vendor::OpenRouter: return "react::llm::vendor::openrouter";
    case Vendor::Nvidia: return "react::llm::vendor::nvidia";
    case Vendor::OpenAi: break;
  }
  return "react::llm::vendor::openai";
}

// The default for end is evaluated at each call, so since(t0) measures up to now. Passing an end,
// as chat does with the head's arrival, leaves out what came later.
std::string since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
}

// An error answer's body as its error text shows it: at most its first 4 KiB.
constexpr std::size_t kShownBodyBytes = 4096;

// A body that was not read in full gives empty text, so the caller's error then stops after the
// status and its colon.
std::string body_text(const http::Outcome& outcome) {
  if (!outcome.body_ok) return {};
  return http::shown_body(outcome.body, kShownBodyBytes);
}

// The base URL and the endpoint's path joined by exactly one "/", however many the base URL ends with
// ("http://h/v1/" is "http://h/v1", as service documentation and OPENAI_BASE_URL settings often write it).
std::string endpoint_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

// Tools whose registered names went out under an alias: wire name -> registered name.
std::vector<std::pair<std::string, std::string>> tool_aliases(const ToolSnapshot& snapshot) {
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& spec : snapshot.tools) {
    // Names already fit for the wire go out unchanged and need no entry, so the list is empty when
    // all are.
    if (!is_wire_safe_tool_name(spec.name)) aliases.emplace_back(wire_tool_name(spec.name), spec.name);
  }
  return aliases;
}

// Gives the caller of a whole response the names it registered; for streamed calls StreamReader
// does the same from the same alias list. Names that match no alias stay as the model wrote them.
void restore_tool_names(ChatCompletionResponse& response, const ToolSnapshot& snapshot) {
  auto aliases = tool_aliases(snapshot);
  if (aliases.empty()) return;
  auto restore = [&](std::optional<std::string>& name) {
    if (!name) return;
    for (const auto& [wire, registered] : aliases) {
      if (*name == wire) {
        *name = registered;
        // Stop at the first match: name now holds the registered name, which must not be compared
        // with the remaining aliases.
        return;
      }
    }
  };
  for (auto& choice : response.choices) {
    if (choice.message.tool_calls) {
      for (auto& call : *choice.message.tool_calls) restore(call.function.name);
    }
    if (choice.message.function_call) restore(choice.message.function_call->name);
  }
}

}  // namespace

// The match is exact and case-sensitive: "openai" is found, "OpenAI" gives nullopt. Keep these
// names in step with vendor_name, which maps them back.
std::optional<Vendor> vendor_from_name(std::string_view name) noexcept {
  if (name == "openai") return Vendor::OpenAi;
  if (name == "openrouter") return Vendor::OpenRouter;
  if (name == "nvidia") return Vendor::Nvidia;
  return std::nullopt;
}

const char* vendor_name(Vendor vendor) noexcept {
  switch (vendor) {
    case Vendor::OpenRouter: return "openrouter";
    case Vendor::Nvidia: return "nvidia";
    case Vendor::OpenAi: break;
  }
  return "openai";
}

ResponseLimits ResponseLimits::from_environment() {
  ResponseLimits limits;
  // The member's initial value is passed as the default, and 1 as the lower bound, so zero is not
  // a way to ask for no limit.
  limits.max_body_bytes = count_setting("TRYX_LLM_MAX_BODY_BYTES", limits.max_body_bytes, 1, kMaxBytesSetting);
  limits.max_event_bytes = count_setting("TRYX_LLM_MAX_EVENT_BYTES", limits.max_event_bytes, 1, kMaxBytesSetting);
  return limits;
}

// The step timeout can only lengthen the exchange timeout: a step of 0 seconds gives
// kDefaultExchangeTimeout.
std::chrono::milliseconds ResponseLimits::exchange_timeout_for(std::uint64_t step_timeout_secs) {
  // Ten years stands for "no limit" and keeps the milliseconds in range.
  constexpr std::uint64_t kMaxSecs = 10ULL * 365 * 24 * 3600;
  // The cap comes before the conversion, since multiplying by 1000 could overflow. The largest
  // uint64 becomes 315,360,000 seconds, or 315,360,000,000 ms.
  const std::chrono::milliseconds step = std::chrono::seconds(std::min(step_timeout_secs, kMaxSecs));
  return std::max(step, kDefaultExchangeTimeout);
}

// The exchange timeout is fixed here, when the HTTP client is created; the byte limits are kept
// and applied to each call.
VendorClient::VendorClient(Vendor vendor, std::string base_url, std::string model, std::string api_key,
                           ResponseLimits limits)
    : vendor_(vendor),
      model_(std::move(model)),
      api_client_(http::Client::create(limits.exchange_timeout)),
      base_url_(std::make_shared<const std::string>(std::move(base_url))),
      api_key_(std::make_shared<const std::string>(std::move(api_key))),
      limits_(limits) {}

VendorClient::~VendorClient() = default;

// The stream flag changes only the Accept header. The body's own stream member is set by
// chat_stream before encoding, and the two must agree.
http::Request VendorClient::http_request(std::string body, bool stream) const {
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + *api_key_},
                                                           {"Content-Type", "application/json"}};
  if (stream) headers.emplace_back("Accept", "text/event-stream");
  http::Request request{endpoint_url(*base_url_), std::move(headers), std::move(body), {}};
  request.max_body_bytes = limits_.max_body_bytes;
  return request;
}

// The references must stay valid until the coroutine finishes, because snapshot is read again
// after the HTTP exchange to restore tool names. The request is taken by value so that an empty
// model can be filled in from the client's own.
asio::awaitable<ChatResult> VendorClient::chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                               const ToolSnapshot& snapshot) {
  const char* target = log_target(vendor_);
  auto client = api_client_;
  if (request.model.empty()) request.model = model_;

  auto t0 = Clock::now();
  ChatCompletionRequest body = convert_request(vendor_, request, conversation, snapshot);
  TRYX_INFO(target, "[TIMING] convert_request: {}", since(t0));
  std::string text = encode_request(body);
  TRYX_INFO(target, "Req: {}", text);

  auto t1 = Clock::now();
  http::Request exchange = http_request(std::move(text), false);
  http::Outcome outcome = co_await client->post(std::move(exchange));
  // The outcome's kind is checked before its status, and the status before the body, so an error
  // status is reported even when its body failed to arrive. A request that was never built and one
  // that got no answer become different errors.
  if (outcome.kind == http::OutcomeKind::Cancelled) co_return fail(LlmError::other("Request cancelled"));
  if (outcome.kind == http::OutcomeKind::NotBuilt) co_return fail(LlmError::http_unsent(outcome.error_text));
  if (outcome.kind == http::OutcomeKind::SendFailed) co_return fail(LlmError::http_unanswered(outcome.error_text));
  TRYX_INFO(target, "[TIMING] HTTP send+wait: {}", since(t1, outcome.head_at));

  if (outcome.status < 200 || outcome.status > 299) {
    co_return fail(LlmError::http_answer(outcome.status, "HTTP " + http::status_text(outcome.status) + ": " + body_text(outcome)));
  }
  auto t2 = outcome.head_at;
  // A timeout also leaves body_ok false, so it is tested first; otherwise it would be reported as
  // a parse error.
  if (!outcome.body_ok && outcome.timed_out) co_return fail(LlmError::timeout());
  if (!outcome.body_ok) co_return fail(LlmError::parse(outcome.error_text));
  auto decoded = decode_response(outcome.body);
  if (!decoded) {
    co_return fail(LlmError::parse("error decoding response body (" + decoded.error().message +
                                   "): " + http::shown_body(outcome.body, kQuotedBytes)));
  }
  // Counted from the head's arrival, this time covers receiving the body as well as decoding it.
  TRYX_INFO(target, "[TIMING] response.json(): {}", since(t2));
  TRYX_INFO(target, "[TIMING] complete total: {}", since(t0));
  TRYX_INFO(target, "Resp: {}", log_response_json(*decoded));
  // Done after logging, so the log shows the names as they came over the wire.
  restore_tool_names(*decoded, snapshot);
  co_return std::move(*decoded);
}

// Hands back the receiving half of a stream that StreamReader fills. Failures seen here carry the
// HTTP status in their text only, whereas chat also passes it to the error as a value.
asio::awaitable<ChatStreamResult> VendorClient::chat_stream(LlmRequest request,
                                                            const std::vector<LlmMessage>& conversation,
                                                            const ToolSnapshot& snapshot) {
  const char* target = log_target(vendor_);
  auto client = api_client_;
  if (request.model.empty()) request.model = model_;

  ChatCompletionRequest body = convert_request(vendor_, request, conversation, snapshot);
  body.stream = true;
  std::string text = encode_request(body);
  if (vendor_ != Vendor::OpenRouter) TRYX_INFO(target, "Req: {}", text);

  http::Request exchange = http_request(std::move(text), true);
  auto [sender, stream] = make_llm_stream(32);
  // The reader gets its own alias list, so it does not depend on snapshot when it later sends tool
  // calls.
  auto reader = std::make_shared<StreamReader>(std::move(sender), tool_aliases(snapshot), limits_.max_event_bytes);
  http::Outcome outcome = co_await client->post_streamed(std::move(exchange), reader);
  if (outcome.kind == http::OutcomeKind::Cancelled) co_return fail(LlmError::other("Request cancelled"));
  if (outcome.kind == http::OutcomeKind::NotBuilt) co_return fail(LlmError::other_unsent("Request failed: " + outcome.error_text));
  if (outcome.kind == http::OutcomeKind::SendFailed) co_return fail(LlmError::other("Request failed: " + outcome.error_text));
  if (outcome.status < 200 || outcome.status > 299) {
    co_return fail(LlmError::other("HTTP " + http::status_text(outcome.status) + ": " + body_text(outcome)));
  }
  co_return std::move(stream);
}

std::unique_ptr<VendorClient> make_vendor_client(Vendor vendor, std::string base_url, std::string model,
                                                 std::string api_key, ResponseLimits limits) {
  switch (vendor) {
    case Vendor::OpenRouter:
      return std::make_unique<OpenRouterProvider>(std::move(base_url), std::move(model), std::move(api_key), limits);
    case Vendor::Nvidia:
      return std::make_unique<NvidiaProvider>(std::move(base_url), std::move(model), std::move(api_key), limits);
    case Vendor::OpenAi: break;
  }
  return std::make_unique<OpenAiProvider>(std::move(base_url), std::move(model), std::move(api_key), limits);
}

}  // namespace tryx::llm
