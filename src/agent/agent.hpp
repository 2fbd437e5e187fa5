// The core agent value: settings, skills, resilience objects, shared handles, the conversation and the two
// cache slots; building one from settings, the per-call copy, tool registration and the run's snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "agent/metrics.hpp"
#include "common/fork_aware_mutex.hpp"
#include "common/result.hpp"
#include "llm/message.hpp"
#include "llm/router.hpp"
#include "llm/skill.hpp"
#include "llm/tool_spec.hpp"
#include "react/agent_error.hpp"
#include "react/clock.hpp"
#include "react/engine.hpp"
#include "react/hooks.hpp"
#include "react/plugins.hpp"
#include "react/resilience.hpp"
#include "react/tool_registry.hpp"

namespace tryx::agent {

// One agent value, held by a shared handle: the Python Agent's own value (behind that object's lock), a
// per-call copy owned by one call's task, or the copy an RPC server keeps. Every field a run changes has a
// lock of its own or is a handle whose object guards itself; there is no lock over the whole value. Lock
// order: engine slot, then tool-snapshot slot, each released before the context lock is taken; no lock is
// held across an await.
class Agent {
 public:
  // Settings and skills; changed only by their owner under the Python agent's lock.
  AgentConfig config;
  std::vector<llm::Skill> skills;

  // The effective rate-limit settings, and the limiter and breaker that every copy shares.
  react::RateLimitConfig rate_limit_config;
  react::RateLimiter rate_limiter;
  react::CircuitBreaker circuit_breaker;

  // Shared with every copy.
  std::shared_ptr<const llm::LlmRouter> router;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<react::HookRegistry> hooks;
  react::PluginRegistry plugins;
  // Copied on the first change after a copy shares it (ToolRegistry::make_mut); absent only when a
  // first registration failed on an agent that had none.
  std::shared_ptr<react::ToolRegistry> tool_registry;

  // The time source of the limiter, breaker and engine waits; the system clock unless a test gives one.
  std::shared_ptr<const react::Clock> clock;

  // The conversation, behind its own lock.
  ForkAwareMutex context_mutex;
  llm::Context context;

  // An engine and the matching snapshot kept between runs; both full or both about to be emptied.
  ForkAwareMutex engine_mutex;
  std::unique_ptr<react::ReActEngine> engine_slot;
  ForkAwareMutex tool_snapshot_mutex;
  std::optional<llm::ToolSnapshot> tool_snapshot_slot;

  // Written only by a completed streaming run.
  ForkAwareMutex usage_mutex;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_token_usage;
  std::uint64_t last_tool_calls = 0;

  // Settings moved in; absent resilience settings take the whole default row (40 calls per 60 s, 3
  // attempts, 1 s backoff, auto wait; 5 failures, 30 s cooldown). Skills empty, new empty registries,
  // metrics zero, a new context, empty slots.
  static std::shared_ptr<Agent> from_config(AgentConfig config, std::shared_ptr<const llm::LlmRouter> router,
                                            std::shared_ptr<const react::Clock> clock = react::system_clock());

  // from_config with a router of one vendor client chosen by the model text: the text before the first
  // "/" names the vendor ("openrouter", "nvidia", anything else the OpenAI-compatible client; no "/" means
  // "openai"), stored under that name.
  static std::shared_ptr<Agent> create(AgentConfig config,
                                       std::shared_ptr<const react::Clock> clock = react::system_clock());

  // The conversation under its lock.
  std::pair<std::unique_lock<ForkAwareMutex>, llm::Context&> lock_context() {
    return {std::unique_lock(context_mutex), context};
  }

  // In a forked copy, what a thread of the parent's held at the fork among the locks a call on the value may take
  // (the value's own, "the agent's lock", and those of the parts it shares with its copies, as "the lock of the
  // agent's rate limiter"); nothing where none was held. What such a lock guards may be half changed, and nobody
  // here lets it go. Reads only the locks' words and handles never replaced after the value was made.
  std::optional<std::string_view> held_at_fork() const noexcept;

  // Runs one task to a final answer (the agent run). The value must outlive the awaitable; other callers
  // may use it meanwhile through its locks.
  asio::awaitable<Result<std::string, react::AgentError>> run(std::string task);

  // Not for direct use: values are made by from_config and fork_agent.
  Agent(AgentConfig config, react::RateLimitConfig limits, react::RateLimiter limiter, react::CircuitBreaker breaker,
        std::shared_ptr<const react::Clock> clock)
      : config(std::move(config)),
        rate_limit_config(limits),
        rate_limiter(std::move(limiter)),
        circuit_breaker(std::move(breaker)),
        clock(std::move(clock)) {}
};

// The per-call copy: settings and skills copied, the context deep-copied under the source's context lock,
// router, metrics, hooks, plugins, tool registry and resilience state shared, both slots empty.
std::shared_ptr<Agent> fork_agent(Agent& source);
// The same with the conversation given (a caller that holds the source's context lock copies it itself).
std::shared_ptr<Agent> fork_agent(const Agent& source, llm::Context context);

// Empties the engine slot and then the tool-snapshot slot, each under its own lock, so that the next run
// builds an engine and a snapshot from the agent's current tools and skills.
void empty_slots(Agent& agent);

// Registers a synchronous tool (under the Python agent's lock): creates the registry when absent (kept only
// when the insert succeeds) or copies it when shared; a failure becomes ExecutionFailed with its display
// text; a success empties the engine slot and then the tool-snapshot slot.
Result<void, react::ToolExecError> register_tool(Agent& agent, std::shared_ptr<react::Tool> tool);
// The same for an asynchronous tool (the Python tools of Agent.add_tool).
Result<void, react::ToolExecError> register_async_tool(Agent& agent, std::shared_ptr<react::AsyncTool> tool);

// The per-run view of the agent's tools (synchronous first, then asynchronous) and skills.
llm::ToolSnapshot tool_snapshot(const Agent& agent);

// An engine for the agent: router provider, the agent's hooks and plugins, shared limiter and breaker,
// limits from the settings, the registry's tools through adapters, one tool per skill and load_skill.
Result<std::unique_ptr<react::ReActEngine>, react::AgentError> build_engine(const Agent& agent);

// Puts the agent's system prompt (when it has one) first in the conversation unless it is first already; other
// system messages (a compaction summary, added or restored ones) stay where they are after it. Whole and
// streamed runs both call it, so they send the same conversation.
void add_system_prompt(const Agent& agent, llm::Context& context);

}  // namespace tryx::agent
