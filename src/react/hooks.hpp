// Hooks: code that watches an agent at fixed points and answers go on, stop, or fail with a message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/fork_aware_mutex.hpp"

namespace tryx::react {

enum class HookEvent : std::uint8_t {
  BeforeToolCall = 0,
  AfterToolCall = 1,
  BeforeLlmCall = 2,
  AfterLlmCall = 3,
  OnMessage = 4,
  OnComplete = 5,
  OnError = 6,
};

// "before_tool_call", "after_tool_call", "before_llm_call", "after_llm_call", "on_message", "on_complete",
// "on_error".
std::string_view hook_event_display(HookEvent event) noexcept;

// What a hook is told besides the event; a plain value.
struct HookContext {
  std::string agent_id;
  std::unordered_map<std::string, std::string> data;

  // A key already present takes the new value.
  void insert(std::string key, std::string value) { data.insert_or_assign(std::move(key), std::move(value)); }
};

class HookDecision {
 public:
  enum class Kind { Continue, Abort, Error };

  static HookDecision proceed() { return {Kind::Continue, {}}; }
  static HookDecision abort() { return {Kind::Abort, {}}; }
  static HookDecision error(std::string message) { return {Kind::Error, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The message of Error; empty otherwise.
  const std::string& message() const noexcept { return message_; }

  bool operator==(const HookDecision&) const = default;

 private:
  HookDecision(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A hook, held by shared handles; called from any runtime thread, one call at a time per trigger. A hook
// does not change the context it is shown.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual asio::awaitable<HookDecision> call(HookEvent event, const HookContext& context) = 0;
};

// The hooks of each event in registration order. Shared by an agent, its per-call copies and their engines
// (hold it by shared_ptr). The mutex guards only the lists; no hook ever runs under it.
class HookRegistry {
 public:
  // Appends the hook to the event's list; a hook registered twice runs twice.
  void register_hook(HookEvent event, std::shared_ptr<Hook> hook);
  // A copy of the event's list (empty when it has none).
  std::vector<std::shared_ptr<Hook>> hooks_for(HookEvent event) const;
  // Calls `fn` with every registered hook, under the registry's lock: `fn` must not call back into the registry.
  // For owners that account for what their hooks hold (a garbage-collector walk).
  void for_each_hook(const std::function<void(const std::shared_ptr<Hook>&)>& fn) const;

  // Runs the event's hooks one after another: Abort is remembered and the rest still run; Error (or a hook
  // that throws, as "hook panicked while handling event '<event>'") stops at once and is the result.
  asio::awaitable<HookDecision> trigger(HookEvent event, HookContext context) const;
  // trigger on a copy of the context; Error is logged at warn level and Abort at debug level, nothing returned.
  asio::awaitable<void> trigger_all(HookEvent event, const HookContext& context) const;

  // True in a forked copy when a thread of the parent's held the registry's lock at the fork (see ForkAwareMutex).
  bool held_at_fork() const noexcept { return mutex_.abandoned(); }

 private:
  friend struct testing::PartLocks;
  mutable ForkAwareMutex mutex_;
  std::map<HookEvent, std::vector<std::shared_ptr<Hook>>> hooks_;
};

// trigger_all run to completion on the calling thread, on a private executor, for code that is not itself
// asynchronous. Blocks the thread for the whole trigger; hooks resume on that executor, never on a runtime
// worker, so the call cannot wait on a worker it is itself occupying.
void trigger_blocking(const HookRegistry& registry, HookEvent event, const HookContext& context);

}  // namespace tryx::react
