// Engine construction for an agent: provider, hooks, resilience, limits, registry tools and skill tools.
#include "agent/agent.hpp"

#include "logging/log.hpp"

namespace tryx::agent {

// Gathers the agent's settings and tools in a builder, then builds once at the end, so a
// configuration the builder refuses surfaces there as a session error and no engine is returned.
Result<std::unique_ptr<react::ReActEngine>, react::AgentError> build_engine(const Agent& agent) {
  react::AgentHooks hooks{agent.config.name, agent.hooks, agent.plugins};
  react::ReActEngineBuilder builder;
  builder.provider(std::make_shared<llm::LlmRouterProvider>(agent.router)).clock(agent.clock);

  // The agentic loop asks the limiter and breaker for admission only when the rate-limit config is
  // set.
  builder.circuit_breaker(agent.circuit_breaker).rate_limiter(agent.rate_limiter).rate_limit_config(agent.rate_limit_config);
  if (logging::enabled(logging::Level::debug, "react::engine")) {
    TRYX_DEBUG("react::engine", "[ReActEngine] Resilience enabled: circuit_state=Some({}), rate_limit_remaining=Some({})",
               react::circuit_state_name(agent.circuit_breaker.state()), agent.rate_limiter.remaining());
  }

  // The timeout limits the model waits of one step, not the run: 60 seconds over 5 steps allows up
  // to 300, tool time excluded.
  builder.max_steps(agent.config.max_steps).llm_timeout_secs(agent.config.timeout_secs);
  builder.model(agent.config.model);
  builder.hooks(std::move(hooks));

  // An agent may have no registry; it then gets only the skill tools below.
  if (const auto& registry = agent.tool_registry) {
    for (const auto& [name, tool] : registry->sync_tools())
      builder.add_tool(std::shared_ptr<react::Tool>(std::make_shared<react::SyncToolAdapter>(tool)));
    for (const auto& [name, tool] : registry->async_tools())
      builder.add_tool(std::shared_ptr<react::AsyncTool>(std::make_shared<react::AsyncToolAdapter>(tool)));
  }

  std::vector<std::string> names;
  names.reserve(agent.skills.size());
  for (const auto& skill : agent.skills) names.push_back(skill.name);
  for (const auto& skill : agent.skills) {
    builder.add_tool(std::shared_ptr<react::Tool>(
        std::make_shared<react::SyncToolAdapter>(react::skill_instructions_tool(skill))));
  }
  // Added even when the agent has no skills; the names list is moved away here, so it must not be
  // read afterwards.
  builder.add_tool(std::shared_ptr<react::Tool>(
      std::make_shared<react::SyncToolAdapter>(react::load_skill_lookup(agent.skills, std::move(names)))));

  auto built = std::move(builder).build();
  if (!built) return fail(react::AgentError::session("ReAct build error: " + built.error().display()));
  return std::move(built).value();
}

}  // namespace tryx::agent
