// The agent value: construction from settings, the per-call copy, tool registration and the run snapshot.
#include "agent/agent.hpp"

#include "llm/vendor.hpp"

namespace tryx::agent {
namespace {

// Assembles agents around shared handles and keeps their cached engine in step with their tools.
// create makes a router and passes it to from_config, which fills in the other parts; fork_agent
// then gives each call a value with its own conversation and the same handles. Both registration
// functions go through this template, which changes a registry no copy can see and empties the
// slots only after a successful insert. The next run finds them empty and builds its engine and
// snapshot from the new tool set.
template <class ToolHandle, class Insert>
Result<void, react::ToolExecError> register_with(Agent& agent, ToolHandle tool, Insert insert) {
  if (!agent.tool_registry) {
    // The new registry stays local until the insert succeeds, so a failed first registration
    // leaves the agent's handle null.
    auto fresh = std::make_shared<react::ToolRegistry>();
    if (auto inserted = insert(*fresh, std::move(tool)); !inserted)
      return fail(react::ToolExecError::from_tool_error(inserted.error()));
    agent.tool_registry = std::move(fresh);
  } else {
    // A per-call copy may still be running with this registry. make_mut gives the agent a registry
    // of its own in that case, so the running copy keeps the tools it started with.
    auto& registry = react::ToolRegistry::make_mut(agent.tool_registry);
    if (auto inserted = insert(registry, std::move(tool)); !inserted)
      return fail(react::ToolExecError::from_tool_error(inserted.error()));
  }
  empty_slots(agent);
  return {};
}

}  // namespace

std::optional<std::string_view> Agent::held_at_fork() const noexcept {
  if (context_mutex.abandoned() || engine_mutex.abandoned() || tool_snapshot_mutex.abandoned() ||
      usage_mutex.abandoned()) {
    return "the agent's lock";
  }
  // The tool registry's schema cache is left out: a copy's runs never read it, and a thread of the parent's holds it
  // only to register a tool (with the Python agent's lock, which the copy checks too) or to run a served agent's
  // tool, through a handle of its own: a registration in the copy then finds the registry shared and copies it,
  // without its lock.
  if (rate_limiter.held_at_fork()) return "the lock of the agent's rate limiter";
  if (circuit_breaker.held_at_fork()) return "the lock of the agent's circuit breaker";
  // The constructor leaves metrics and hooks null until a factory sets them, hence the test before
  // each call.
  if (metrics && metrics->held_at_fork()) return "the lock of the agent's metrics";
  if (hooks && hooks->held_at_fork()) return "the lock of the agent's hooks";
  if (plugins.held_at_fork()) return "the lock of the agent's plugins";
  return std::nullopt;
}

void empty_slots(Agent& agent) {
  {
    // This lock is released before the snapshot's is taken, so a run may see one slot empty and
    // the other full. That does no harm: take_engine uses the slots only when both are full and
    // otherwise builds both parts again.
    std::lock_guard lock(agent.engine_mutex);
    agent.engine_slot.reset();
  }
  std::lock_guard lock(agent.tool_snapshot_mutex);
  agent.tool_snapshot_slot.reset();
}

std::shared_ptr<Agent> Agent::from_config(AgentConfig config, std::shared_ptr<const llm::LlmRouter> router,
                                          std::shared_ptr<const react::Clock> clock) {
  // The breaker and the limiter are made first because they read config, which is moved into the
  // agent below. Both get the same clock as the agent, so a test clock drives them together.
  react::CircuitBreaker breaker(config.circuit_breaker.value_or(react::CircuitBreakerConfig{}), clock);
  react::RateLimitConfig limits = config.rate_limit.value_or(react::RateLimitConfig{});
  react::RateLimiter limiter(limits, clock);
  auto agent = std::make_shared<Agent>(std::move(config), limits, std::move(limiter), std::move(breaker), clock);
  agent->router = std::move(router);
  agent->metrics = std::make_shared<Metrics>();
  agent->hooks = std::make_shared<react::HookRegistry>();
  agent->tool_registry = std::make_shared<react::ToolRegistry>();
  agent->context = llm::Context::create();
  return agent;
}

std::shared_ptr<Agent> Agent::create(AgentConfig config, std::shared_ptr<const react::Clock> clock) {
  auto parts = llm::LlmRouter::split_vendor_model(config.model);
  std::string vendor = parts.vendor ? std::string(*parts.vendor) : std::string("openai");
  // An unknown vendor name selects the OpenAI-compatible client but stays the router's key:
  // "acme/m1" stores that client under "acme" with model "m1".
  auto kind = llm::vendor_from_name(vendor).value_or(llm::Vendor::OpenAi);
  auto router = std::make_shared<llm::LlmRouter>();
  llm::ResponseLimits limits = llm::ResponseLimits::from_environment();
  // The agent's own timeout replaces the exchange timeout read from the environment; the other
  // limits stay as read.
  limits.exchange_timeout = llm::ResponseLimits::exchange_timeout_for(config.timeout_secs);
  router->insert(vendor,
                 llm::make_vendor_client(kind, config.base_url, std::string(parts.model), config.api_key, limits));
  return from_config(std::move(config), std::move(router), std::move(clock));
}

std::shared_ptr<Agent> fork_agent(const Agent& source, llm::Context context) {
  auto copy = std::make_shared<Agent>(source.config, source.rate_limit_config, source.rate_limiter,
                                      source.circuit_breaker, source.clock);
  copy->skills = source.skills;
  copy->router = source.router;
  copy->metrics = source.metrics;
  copy->hooks = source.hooks;
  copy->plugins = source.plugins;
  // Sharing the handle is what makes a later registration on either agent copy the registry first.
  copy->tool_registry = source.tool_registry;
  copy->context = std::move(context);
  return copy;
}

std::shared_ptr<Agent> fork_agent(Agent& source) {
  llm::Context context;
  {
    // Only the copying of the conversation needs the lock. The overload called below takes none,
    // so a caller that already holds the context lock can use it directly.
    std::lock_guard lock(source.context_mutex);
    context = source.context;
  }
  return fork_agent(source, std::move(context));
}

Result<void, react::ToolExecError> register_tool(Agent& agent, std::shared_ptr<react::Tool> tool) {
  return register_with(agent, std::move(tool),
                       [](react::ToolRegistry& registry, std::shared_ptr<react::Tool> t) { return registry.insert(std::move(t)); });
}

Result<void, react::ToolExecError> register_async_tool(Agent& agent, std::shared_ptr<react::AsyncTool> tool) {
  return register_with(agent, std::move(tool), [](react::ToolRegistry& registry, std::shared_ptr<react::AsyncTool> t) {
    return registry.insert_async(std::move(t));
  });
}

llm::ToolSnapshot tool_snapshot(const Agent& agent) {
  llm::ToolSnapshot snapshot;
  snapshot.agent_name = agent.config.name;
  // Without a registry the snapshot simply lists no tools. load_skill is not added here:
  // Agent::run appends it to a copy for each run, so the cached snapshot does not gain another
  // entry every time.
  if (const auto& registry = agent.tool_registry) {
    for (const auto& [name, tool] : registry->sync_tools())
      snapshot.tools.push_back(llm::ToolSpec{name, tool->description(), tool->written_parameters()});
    for (const auto& [name, tool] : registry->async_tools())
      snapshot.tools.push_back(llm::ToolSpec{std::string(tool->name()), tool->description(), tool->parameters()});
  }
  for (const auto& skill : agent.skills)
    snapshot.skills.push_back(llm::SkillSummary{llm::skill_category_name(skill.category), skill.description, skill.name});
  return snapshot;
}

}  // namespace tryx::agent
