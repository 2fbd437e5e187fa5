// The vendor chat clients: one OpenAI-compatible client per vendor name, differing in body shape and log target.
#pragma once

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

// Immutable after construction and shared by every engine of an agent; any number of calls may run at
// once. The API key is sent only in the Authorization header and never logged.
class VendorClient : public LlmProvider {
 public:
  // Nothing is validated: an empty or malformed base URL or key shows only when a call is made.
  // The HTTP client has a total deadline of 120 seconds per request, the body included.
  VendorClient(Vendor vendor, std::string base_url, std::string model, std::string api_key);
  ~VendorClient() override;

  asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                   const ToolSnapshot& snapshot) override;
  asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                                const ToolSnapshot& snapshot) override;
  std::string name() const override { return vendor_name(vendor_); }

  Vendor vendor() const noexcept { return vendor_; }
  const std::string& default_model() const noexcept { return model_; }

 private:
  // The POST of one call to base_url + "/chat/completions"; the key goes only into Authorization.
  http::Request http_request(std::string body, bool stream) const;

  Vendor vendor_;
  std::string model_;
  std::shared_ptr<http::Client> api_client_;
  std::shared_ptr<const std::string> base_url_;
  std::shared_ptr<const std::string> api_key_;
};

class OpenAiProvider final : public VendorClient {
 public:
  OpenAiProvider(std::string base_url, std::string model, std::string api_key)
      : VendorClient(Vendor::OpenAi, std::move(base_url), std::move(model), std::move(api_key)) {}
};

class OpenRouterProvider final : public VendorClient {
 public:
  OpenRouterProvider(std::string base_url, std::string model, std::string api_key)
      : VendorClient(Vendor::OpenRouter, std::move(base_url), std::move(model), std::move(api_key)) {}
};

class NvidiaProvider final : public VendorClient {
 public:
  NvidiaProvider(std::string base_url, std::string model, std::string api_key)
      : VendorClient(Vendor::Nvidia, std::move(base_url), std::move(model), std::move(api_key)) {}
};

// The client of `vendor`.
std::unique_ptr<VendorClient> make_vendor_client(Vendor vendor, std::string base_url, std::string model,
                                                 std::string api_key);

}  // namespace tryx::llm
