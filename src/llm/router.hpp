// The vendor router: picks a vendor client by the text before the first "/" of the model.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "llm/provider.hpp"

namespace tryx::llm {

// The vendor part (when the model text has one) and the model part, both slices of `model`.
struct VendorModel {
  std::optional<std::string_view> vendor;
  std::string_view model;
};

// Vendor clients by vendor name (exact, case-sensitive). Filled when the agent is created and not changed
// afterwards; shared by the agent and its per-call copies; calls may run concurrently.
class LlmRouter {
 public:
  // Adds (or replaces) the client of a vendor name. Call before the router is used.
  void insert(std::string vendor, std::unique_ptr<LlmProvider> provider);

  static VendorModel split_vendor_model(std::string_view model) noexcept;
  // The client under that exact name; it lives as long as the router.
  LlmProvider* get(std::string_view vendor) const;
  // The name of the first entry in the map's order, or nullopt when empty.
  std::optional<std::string> first() const;

  // With a vendor part that names no client (or an empty map): "Unknown vendor: <model text>" as
  // LlmError::Other. Otherwise the chosen client's result with the model part as the request's model.
  asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                   const ToolSnapshot& snapshot) const;
  // The same choice; an unknown vendor fails with the same error as chat.
  asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                                const ToolSnapshot& snapshot) const;

 private:
  // The chosen client and the request with its model replaced, or the unknown-vendor error.
  Result<LlmProvider*, LlmError> choose(LlmRequest& request) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<LlmProvider>> providers_;
};

// The provider an engine holds: forwards every call to a shared router. Named "llm-router".
class LlmRouterProvider final : public LlmProvider {
 public:
  explicit LlmRouterProvider(std::shared_ptr<const LlmRouter> router) : router_(std::move(router)) {}

  asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                   const ToolSnapshot& snapshot) override;
  asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                                const ToolSnapshot& snapshot) override;
  std::string name() const override { return "llm-router"; }

  const std::shared_ptr<const LlmRouter>& router() const noexcept { return router_; }

 private:
  std::shared_ptr<const LlmRouter> router_;
};

}  // namespace tryx::llm
