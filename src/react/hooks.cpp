// Hook registry: registration, ordered triggers with their decisions, and the blocking trigger.
#include "react/hooks.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "logging/log.hpp"

namespace tryx::react {
namespace {

// Keeps the hooks of each event and runs them one by one, folding their answers into a single
// decision. A trigger copies the event's list under the lock and then awaits the hooks without it,
// so a hook may itself use the registry. Exceptions from a hook are turned into an Error decision
// on the way. Two outer layers build on this: one logs the decision in place of returning it, and
// one drives that from ordinary synchronous code.
constexpr const char* kTarget = "agent::agent::hooks";

// The hook's decision, or nothing when its work ended with an exception instead.
asio::awaitable<std::optional<HookDecision>> call_guarded(Hook& hook, HookEvent event, const HookContext& context) {
  try {
    // Awaiting inside the try also catches what the hook throws after it has been suspended and
    // resumed. The exception itself is dropped; the caller learns only that there was no decision.
    co_return co_await hook.call(event, context);
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view hook_event_display(HookEvent event) noexcept {
  switch (event) {
    case HookEvent::BeforeToolCall: return "before_tool_call";
    case HookEvent::AfterToolCall: return "after_tool_call";
    case HookEvent::BeforeLlmCall: return "before_llm_call";
    case HookEvent::AfterLlmCall: return "after_llm_call";
    case HookEvent::OnMessage: return "on_message";
    case HookEvent::OnComplete: return "on_complete";
    case HookEvent::OnError: return "on_error";
  }
  return "on_error";
}

void HookRegistry::register_hook(HookEvent event, std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mutex_);
  // The index operator creates an empty list at an event's first registration.
  hooks_[event].push_back(std::move(hook));
}

std::vector<std::shared_ptr<Hook>> HookRegistry::hooks_for(HookEvent event) const {
  std::lock_guard lock(mutex_);
  auto found = hooks_.find(event);
  if (found == hooks_.end()) return {};
  // The copied handles keep the hooks alive while a trigger is suspended, and a hook registered
  // meanwhile is first seen by the next trigger.
  return found->second;
}

void HookRegistry::for_each_hook(const std::function<void(const std::shared_ptr<Hook>&)>& fn) const {
  std::lock_guard lock(mutex_);
  // A hook registered for two events, or twice for one, is passed to the callback once per
  // registration.
  for (const auto& [event, hooks] : hooks_) {
    for (const auto& hook : hooks) fn(hook);
  }
}

// The context is taken by value so that it lives in the coroutine's own frame, since the hooks
// receive a reference to it across suspensions.
asio::awaitable<HookDecision> HookRegistry::trigger(HookEvent event, HookContext context) const {
  auto hooks = hooks_for(event);
  HookDecision outcome = HookDecision::proceed();
  for (const auto& hook : hooks) {
    auto decision = co_await call_guarded(*hook, event, context);
    if (!decision) {
      co_return HookDecision::error("hook panicked while handling event '" + std::string(hook_event_display(event)) +
                                    "'");
    }
    switch (decision->kind()) {
      case HookDecision::Kind::Continue: break;
      // This break leaves the switch, not the loop. Answers of Abort then Continue therefore give
      // Abort, while Abort then Error gives Error.
      case HookDecision::Kind::Abort: outcome = HookDecision::abort(); break;
      case HookDecision::Kind::Error: co_return std::move(*decision);
    }
  }
  co_return outcome;
}

asio::awaitable<void> HookRegistry::trigger_all(HookEvent event, const HookContext& context) const {
  HookDecision outcome = co_await trigger(event, context);
  switch (outcome.kind()) {
    case HookDecision::Kind::Continue: break;
    case HookDecision::Kind::Error:
      TRYX_WARN(kTarget, "Hook trigger returned Error during trigger_all for event '{}': {}", hook_event_display(event),
                outcome.message());
      break;
    case HookDecision::Kind::Abort:
      TRYX_DEBUG(kTarget, "Hook trigger returned Abort during trigger_all for event '{}'", hook_event_display(event));
      break;
  }
}

void trigger_blocking(const HookRegistry& registry, HookEvent event, const HookContext& context) {
  asio::io_context local(1);
  asio::co_spawn(local, registry.trigger_all(event, context), asio::detached);
  // Returns once the spawned work is finished, which keeps the registry and context references
  // held by the coroutine valid throughout.
  local.run();
}

}  // namespace tryx::react
