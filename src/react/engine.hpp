// The ReAct engine record: provider, tools, skill cache, resilience objects, hook and plugin access, limits
// and counters; its builder, the closure-backed tool and the skill tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "llm/provider.hpp"
#include "llm/skill.hpp"
#include "llm/tool_spec.hpp"
#include "react/clock.hpp"
#include "react/hooks.hpp"
#include "react/plugins.hpp"
#include "react/resilience.hpp"
#include "react/tool.hpp"

namespace tryx::react {

// One entry of the engine's tool map. Shared handles, so that a tool still running on the user-code pool
// after its run gave up keeps its object alive.
using EngineTool = std::variant<std::shared_ptr<Tool>, std::shared_ptr<AsyncTool>>;

// The engine's access to the agent's hooks and plugins; the registries are the agent's own, so hooks and
// plugins registered later are seen by the engine.
struct AgentHooks {
  std::string agent_id;
  std::shared_ptr<HookRegistry> hooks = std::make_shared<HookRegistry>();
  PluginRegistry plugins;
};

struct SkillCacheEntry {
  std::string instructions;
  Instant cached_at;
};

// Skill instructions the model has loaded; an entry younger than ttl counts as loaded. Copies share entries.
class SkillCache {
 public:
  explicit SkillCache(std::shared_ptr<const Clock> clock = system_clock(), Duration ttl = std::chrono::seconds(300));

  // Keeps a young entry as it is (the given instructions are dropped); otherwise stores a new one.
  // Returns the entry current for the name after the call.
  std::shared_ptr<const SkillCacheEntry> insert(const std::string& name, std::string instructions) const;
  // The young entry for the name; an expired one is removed and counts as absent.
  std::shared_ptr<const SkillCacheEntry> find_fresh(const std::string& name) const;

  Duration ttl() const noexcept { return ttl_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const SkillCacheEntry>> entries;
  };
  std::shared_ptr<const Clock> clock_;
  Duration ttl_;
  std::shared_ptr<Shared> shared_;
};

// A Tool whose execute calls a stored closure.
class FunctionTool final : public Tool {
 public:
  using Handler = std::function<ToolResult(const JsonValue& args)>;

  FunctionTool(std::string name, std::string description, std::string category, JsonValue parameters,
               Handler handler, bool is_skill_tool)
      : name_(std::move(name)),
        description_(std::move(description)),
        category_(std::move(category)),
        parameters_(std::move(parameters)),
        handler_(std::move(handler)),
        is_skill_tool_(is_skill_tool) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  std::string category() const override { return category_; }
  ToolResult execute(const JsonValue& args) const override { return handler_(args); }
  JsonValue parameters() const override { return parameters_; }
  bool is_skill_tool() const override { return is_skill_tool_; }

 private:
  std::string name_;
  std::string description_;
  std::string category_;
  JsonValue parameters_;
  Handler handler_;
  bool is_skill_tool_;
};

// The per-skill tool: {"instructions": ..., "skill": name} for any arguments.
std::shared_ptr<FunctionTool> skill_instructions_tool(const llm::Skill& skill);
// The load_skill tool over a skill list: the first skill of the requested name, or {"error": ...}.
std::shared_ptr<FunctionTool> load_skill_lookup(std::vector<llm::Skill> skills, std::vector<std::string> names);
// The load_skill definition that every run offers the model.
llm::ToolSpec load_skill_definition();

// One engine, owned by the agent's engine slot between runs and by its run during one. The run writes the
// token counts; tool_calls is atomic. Nothing resets the counters.
struct ReActEngine {
  std::shared_ptr<llm::LlmProvider> provider;
  std::string model;
  AgentHooks hooks;
  SkillCache skill_cache;
  std::optional<RateLimitConfig> rate_limit_config;
  std::optional<RateLimiter> rate_limiter;
  std::optional<CircuitBreaker> circuit_breaker;
  std::uint32_t last_prompt_tokens = 0;
  std::uint32_t last_completion_tokens = 0;
  std::unordered_map<std::string, EngineTool> tools;
  std::uint64_t max_steps = 10;
  std::uint64_t llm_timeout_secs = 120;
  std::atomic<std::uint64_t> tool_calls{0};
  bool telemetry_enabled = true;
  // Time source of the retry delays and rate-limit waits (the time limit of a call uses real timers).
  std::shared_ptr<const Clock> clock = system_clock();
};

struct EngineBuildError {
  std::string display() const { return "LLM is required"; }
};

class ReActEngineBuilder {
 public:
  ReActEngineBuilder& provider(std::shared_ptr<llm::LlmProvider> provider);
  ReActEngineBuilder& model(std::string model);
  ReActEngineBuilder& hooks(AgentHooks hooks);
  ReActEngineBuilder& skill_cache(SkillCache cache);
  ReActEngineBuilder& rate_limit_config(std::optional<RateLimitConfig> config);
  ReActEngineBuilder& rate_limiter(std::optional<RateLimiter> limiter);
  ReActEngineBuilder& circuit_breaker(std::optional<CircuitBreaker> breaker);
  ReActEngineBuilder& max_steps(std::uint64_t steps);
  ReActEngineBuilder& llm_timeout_secs(std::uint64_t secs);
  ReActEngineBuilder& telemetry_enabled(bool enabled);
  ReActEngineBuilder& clock(std::shared_ptr<const Clock> clock);
  // Puts the tool under its own name; a later tool of the same name replaces the earlier one.
  ReActEngineBuilder& add_tool(EngineTool tool);

  // Fails only when no provider was set. Without hooks: empty agent id, new empty registries.
  Result<std::unique_ptr<ReActEngine>, EngineBuildError> build() &&;

 private:
  std::shared_ptr<llm::LlmProvider> provider_;
  std::string model_;
  std::optional<AgentHooks> hooks_;
  std::optional<SkillCache> skill_cache_;
  std::optional<RateLimitConfig> rate_limit_config_;
  std::optional<RateLimiter> rate_limiter_;
  std::optional<CircuitBreaker> circuit_breaker_;
  std::unordered_map<std::string, EngineTool> tools_;
  std::uint64_t max_steps_ = 10;
  std::uint64_t llm_timeout_secs_ = 120;
  bool telemetry_enabled_ = true;
  std::shared_ptr<const Clock> clock_ = system_clock();
};

// The name of an engine tool, asked from the tool itself.
std::string_view engine_tool_name(const EngineTool& tool);

}  // namespace tryx::react
