// The vendor router: the vendor/model split and the forwarding of calls.
#include "llm/router.hpp"

#include <mutex>

namespace tryx::llm {

// Routes a call to one of the registered clients and passes its result back. choose splits the
// model text, looks the client up and rewrites the model in the request; chat and chat_stream then
// await that client. The mutex guards only the map and is released before the client is awaited,
// so a slow answer holds up no lookup.
void LlmRouter::insert(std::string vendor, std::unique_ptr<LlmProvider> provider) {
  std::unique_lock lock(mutex_);
  providers_[std::move(vendor)] = std::move(provider);
}

// Splits at the first slash only: a/b/c gives vendor a and model b/c. For "x", "/x" and "x/" there
// is no vendor and the whole text is the model.
VendorModel LlmRouter::split_vendor_model(std::string_view model) noexcept {
  auto slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size()) return {std::nullopt, model};
  return {model.substr(0, slash), model.substr(slash + 1)};
}

// The pointer is used after the lock is released, so replacing this vendor through insert would
// leave it dangling.
LlmProvider* LlmRouter::get(std::string_view vendor) const {
  std::shared_lock lock(mutex_);
  auto it = providers_.find(std::string(vendor));
  return it == providers_.end() ? nullptr : it->second.get();
}

std::optional<std::string> LlmRouter::first() const {
  std::shared_lock lock(mutex_);
  if (providers_.empty()) return std::nullopt;
  // An unordered_map keeps no insertion order, so this need not be the client added first.
  return providers_.begin()->first;
}

Result<LlmProvider*, LlmError> LlmRouter::choose(LlmRequest& request) const {
  auto [vendor, model] = split_vendor_model(request.model);
  LlmProvider* provider = nullptr;
  // Only a text without a vendor part falls back to first(); a vendor that is not found ends in
  // the error below.
  if (vendor) {
    provider = get(*vendor);
  } else if (auto name = first()) {
    provider = get(*name);
  }
  if (!provider) return fail(LlmError::other("Unknown vendor: " + request.model));
  // vendor and model are slices of request.model and must not be read after this line.
  request.model = std::string(model);
  return provider;
}

asio::awaitable<ChatResult> LlmRouter::chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                            const ToolSnapshot& snapshot) const {
  auto chosen = choose(request);
  if (!chosen) co_return fail(std::move(chosen).error());
  co_return co_await (*chosen)->chat(std::move(request), conversation, snapshot);
}

asio::awaitable<ChatStreamResult> LlmRouter::chat_stream(LlmRequest request,
                                                         const std::vector<LlmMessage>& conversation,
                                                         const ToolSnapshot& snapshot) const {
  auto chosen = choose(request);
  if (!chosen) co_return fail(std::move(chosen).error());
  co_return co_await (*chosen)->chat_stream(std::move(request), conversation, snapshot);
}

asio::awaitable<ChatResult> LlmRouterProvider::chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                                    const ToolSnapshot& snapshot) {
  // The copy in the coroutine keeps the router and its clients alive until the call ends, even if
  // this provider is destroyed meanwhile.
  auto router = router_;
  co_return co_await router->chat(std::move(request), conversation, snapshot);
}

asio::awaitable<ChatStreamResult> LlmRouterProvider::chat_stream(LlmRequest request,
                                                                 const std::vector<LlmMessage>& conversation,
                                                                 const ToolSnapshot& snapshot) {
  auto router = router_;
  co_return co_await router->chat_stream(std::move(request), conversation, snapshot);
}

}  // namespace tryx::llm
