// The agent run: engine and snapshot from the slots or built, the conversation moved through the engine loop,
// metrics and the run hooks.
#include "agent/agent.hpp"

#include <chrono>
#include <optional>

#include "logging/log.hpp"
#include "react/engine_run.hpp"

namespace tryx::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

react::HookContext agent_context(const Agent& agent) { return react::HookContext{agent.config.name, {}}; }

// The engine and snapshot of the slots when both are full; otherwise new ones (the slots are left empty).
Result<std::pair<std::unique_ptr<react::ReActEngine>, llm::ToolSnapshot>, react::AgentError> take_engine(Agent& agent) {
  {
    std::lock_guard engine_lock(agent.engine_mutex);
    std::lock_guard snapshot_lock(agent.tool_snapshot_mutex);
    if (agent.engine_slot && agent.tool_snapshot_slot) {
      auto snapshot = std::move(*agent.tool_snapshot_slot);
      agent.tool_snapshot_slot.reset();
      return std::pair{std::move(agent.engine_slot), std::move(snapshot)};
    }
  }
  auto engine = build_engine(agent);
  if (!engine) return fail(std::move(engine).error());
  llm::ToolSnapshot snapshot = tool_snapshot(agent);
  // Whatever another run put into the slots meanwhile is released: both stay empty during this run.
  std::lock_guard engine_lock(agent.engine_mutex);
  std::lock_guard snapshot_lock(agent.tool_snapshot_mutex);
  agent.engine_slot.reset();
  agent.tool_snapshot_slot.reset();
  return std::pair{std::move(engine).value(), std::move(snapshot)};
}

// Moves the run's conversation back into the agent when the run ends, also when it is cancelled or an
// exception unwinds it, so that a long-lived agent value never loses its conversation.
class ConversationReturn {
 public:
  ConversationReturn(Agent& agent, llm::Context& run) : agent_(agent), run_(run) {}
  ConversationReturn(const ConversationReturn&) = delete;
  ConversationReturn& operator=(const ConversationReturn&) = delete;
  ~ConversationReturn() {
    auto [lock, context] = agent_.lock_context();
    context.replace_messages(run_.take_messages());
  }

 private:
  Agent& agent_;
  llm::Context& run_;
};

}  // namespace

void add_system_prompt(const Agent& agent, llm::Context& context) {
  const std::string& prompt = agent.config.system_prompt;
  if (prompt.empty()) return;
  // Already first from an earlier run (or a saved log): kept as it is, so that it is sent once.
  if (!context.messages.empty()) {
    const auto* first = std::get_if<llm::SystemMessage>(&context.messages.front());
    if (first && first->content == prompt) return;
  }
  auto messages = context.take_messages();
  messages.insert(messages.begin(), llm::SystemMessage{prompt});
  context.replace_messages(std::move(messages));
}

asio::awaitable<Result<std::string, react::AgentError>> Agent::run(std::string task) {
  const auto started = SteadyClock::now();
  auto taken = take_engine(*this);
  if (!taken) co_return fail(std::move(taken).error());
  auto [engine, snapshot] = std::move(taken).value();

  llm::Context run_context = llm::Context::create();
  {
    auto [lock, agent_context] = lock_context();
    run_context.replace_messages(agent_context.take_messages());
  }
  add_system_prompt(*this, run_context);

  llm::LlmRequest request{config.model, task, config.temperature, std::nullopt, config.max_tokens, std::nullopt};
  // An engine taken from the slot keeps counting from where earlier runs left it: only this run's calls count.
  const std::uint64_t tool_calls_before = engine->tool_calls.load();
  const auto engine_started = SteadyClock::now();
  engine->model = request.model;
  llm::ToolSnapshot run_snapshot = snapshot;
  run_snapshot.tools.push_back(react::load_skill_definition());

  std::optional<ConversationReturn> give_back(std::in_place, *this, run_context);
  auto outcome = co_await react::react_run(*engine, std::move(request), run_context, run_snapshot);
  const auto engine_time = SteadyClock::now() - engine_started;
  give_back.reset();

  if (outcome) {
    const std::uint64_t prompt_tokens = engine->last_prompt_tokens;
    const std::uint64_t completion_tokens = engine->last_completion_tokens;
    const std::uint64_t tool_calls = engine->tool_calls.load() - tool_calls_before;
    {
      std::lock_guard engine_lock(engine_mutex);
      std::lock_guard snapshot_lock(tool_snapshot_mutex);
      engine_slot = std::move(engine);
      tool_snapshot_slot = std::move(snapshot);
    }
    metrics->record_run(SteadyClock::now() - started, engine_time, prompt_tokens, completion_tokens);
    if (tool_calls != 0) metrics->add_tool_calls(tool_calls);
    react::HookContext message = agent_context(*this);
    co_await hooks->trigger_all(react::HookEvent::OnMessage, message);
    react::HookContext complete = agent_context(*this);
    complete.insert("total_tokens", "0");
    co_await hooks->trigger_all(react::HookEvent::OnComplete, complete);
    co_return std::move(outcome).value();
  }

  react::ReactError error = std::move(outcome).error();
  engine.reset();
  metrics->record_error();
  react::HookContext failed = agent_context(*this);
  failed.insert("error", error.display());
  auto decision = co_await hooks->trigger(react::HookEvent::OnError, std::move(failed));
  if (decision.kind() == react::HookDecision::Kind::Abort) co_return std::string("LLM call aborted by hook");
  if (decision.kind() == react::HookDecision::Kind::Error) {
    TRYX_WARN("agent::agent::agentic", "OnError hook error: {}", decision.message());
  }
  co_return fail(react::AgentError::session("ReAct run error: " + error.display()));
}

}  // namespace tryx::agent
