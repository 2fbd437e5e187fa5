// The vendor chat clients: one OpenAI-compatible client per vendor name, differing in body shape and log target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace tryx::http {
class Client;
struct Request;
}  // namespace tryx::http

namespace tryx::llm {

// "openai", "openrouter", "nvidia"; nullopt for any other name.
std::optional<Vendor> vendor_from_name(std::string_view name) noexcept;
const char* vendor_name(Vendor vendor) noexcept;

// Limits on what a vendor client reads from its service: its size, and the time one exchange may take.
struct ResponseLimits {
  std::size_t max_body_bytes = 64u << 20;   // a whole response body, or the body of an error answer
  std::size_t max_event_bytes = 8u << 20;   // one event of a streamed body (its data and unfinished line)
  // From the start of a request until its body has been read completely, a streamed body too.
  std::chrono::milliseconds exchange_timeout = kDefaultExchangeTimeout;

  static constexpr std::chrono::milliseconds kDefaultExchangeTimeout{120'000};
  // The deadline of an agent's exchanges: 120 s, or the agent's time limit for a step when that is longer,
  // so that the exchange never ends before the step's own limit.
  static std::chrono::milliseconds exchange_timeout_for(std::uint64_t step_timeout_secs);
  // The highest byte count TRYX_LLM_MAX_BODY_BYTES and TRYX_LLM_MAX_EVENT_BYTES take (4 GiB).
  static constexpr std::size_t kMaxBytesSetting = std::size_t{1} << 32;
  // The defaults, or the byte counts in TRYX_LLM_MAX_BODY_BYTES and TRYX_LLM_MAX_EVENT_BYTES (1 to
  // kMaxBytesSetting).
  static ResponseLimits from_environment();
};

// Immutable after construction and shared by every engine of an agent; any number of calls may run at
// once. The API key is sent only in the Authorization header and never logged.
class VendorClient : public LlmProvider {
 public:
  // Nothing is validated: an empty or malformed base URL or key shows only when a call is made.
  // The HTTP client's total deadline per request, the body included, is limits.exchange_timeout.
  VendorClient(Vendor vendor, std::string base_url, std::string model, std::string api_key,
               ResponseLimits limits = ResponseLimits::from_environment());
  ~VendorClient() override;

  asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                   const ToolSnapshot& snapshot) override;
  asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                                const ToolSnapshot& snapshot) override;
  std::string name() const override { return vendor_name(vendor_); }

  Vendor vendor() const noexcept { return vendor_; }
  std::chrono::milliseconds exchange_timeout() const noexcept { return limits_.exchange_timeout; }
  const std::string& default_model() const noexcept { return model_; }

 private:
  // The POST of one call to the base URL and "/chat/completions", joined by one "/"; the key goes only into
  // Authorization.
  http::Request http_request(std::string body, bool stream) const;

  Vendor vendor_;
  std::string model_;
  std::shared_ptr<http::Client> api_client_;
  std::shared_ptr<const std::string> base_url_;
  std::shared_ptr<const std::string> api_key_;
  ResponseLimits limits_;
};

class OpenAiProvider final : public VendorClient {
 public:
  OpenAiProvider(std::string base_url, std::string model, std::string api_key,
                 ResponseLimits limits = ResponseLimits::from_environment())
      : VendorClient(Vendor::OpenAi, std::move(base_url), std::move(model), std::move(api_key), limits) {}
};

class OpenRouterProvider final : public VendorClient {
 public:
  OpenRouterProvider(std::string base_url, std::string model, std::string api_key,
                 ResponseLimits limits = ResponseLimits::from_environment())
      : VendorClient(Vendor::OpenRouter, std::move(base_url), std::move(model), std::move(api_key), limits) {}
};

class NvidiaProvider final : public VendorClient {
 public:
  NvidiaProvider(std::string base_url, std::string model, std::string api_key,
                 ResponseLimits limits = ResponseLimits::from_environment())
      : VendorClient(Vendor::Nvidia, std::move(base_url), std::move(model), std::move(api_key), limits) {}
};

// The client of `vendor`.
std::unique_ptr<VendorClient> make_vendor_client(Vendor vendor, std::string base_url, std::string model,
                                                 std::string api_key,
                                                 ResponseLimits limits = ResponseLimits::from_environment());

}  // namespace tryx::llm
