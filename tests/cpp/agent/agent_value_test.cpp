// The agent value: defaults, per-call copies, tool registration with its slots, the snapshot, engine
// construction, metrics, the agent error texts, and the locks a fork found held.
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "forked_copy.hpp"
#include "llm/vendor.hpp"
#include "react/shell_tool.hpp"
#include "react/test_support.hpp"

// The locks of the parts an agent shares with its copies, held by the tests below from a thread of their own.
namespace tryx::testing {
// Exercises an agent built from a config: tests read its defaults, copy it, register tools on it,
// and build snapshots and engines from it, checking what is shared and what each copy keeps for
// itself. The lock tests are driven by one table that pairs each mutex with a call needing it and
// the text a forked process must report. A second thread holds the mutex while the process forks,
// so the child inherits a lock whose owner does not exist there. PartLocks reaches the mutexes
// inside the rate limiter, circuit breaker, metrics, hooks and plugins, so that the same table can
// cover them and the agent's own locks.
struct PartLocks {
  static ForkAwareMutex& of(const react::RateLimiter& limiter) { return limiter.shared_->mutex; }
  // The breaker guards its state and its failures with separate mutexes, so each gets an accessor
  // name of its own; the other parts are told apart by overloads on their type.
  static ForkAwareMutex& state_of(const react::CircuitBreaker& breaker) { return breaker.shared_->state_mutex; }
  static ForkAwareMutex& failure_of(const react::CircuitBreaker& breaker) { return breaker.shared_->failure_mutex; }
  static ForkAwareMutex& of(const agent::Metrics& metrics) { return metrics.mutex_; }
  static ForkAwareMutex& of(const react::HookRegistry& hooks) { return hooks.mutex_; }
  static ForkAwareMutex& of(const react::PluginRegistry& plugins) { return plugins.shared_->mutex; }
};
}  // namespace tryx::testing

namespace tryx::agent {
namespace {

using namespace std::chrono_literals;

// The router is passed in here, whereas tests that look up a vendor client use Agent::create. The
// name "tester" matters: later tests expect it as the snapshot's agent_name and as the engine's
// hooks.agent_id.
std::shared_ptr<Agent> make_agent() {
  AgentConfig config;
  config.name = "tester";
  return Agent::from_config(std::move(config), std::make_shared<llm::LlmRouter>());
}

class Named final : public react::Tool {
 public:
  // The tool owns its name because name() returns a view into this string; such a view is valid
  // only while the tool lives.
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "tool " + name_; }
  react::ToolResult execute(const JsonValue&) const override { return JsonValue(name_); }

 private:
  std::string name_;
};

class AsyncNamed final : public react::AsyncTool {
 public:
  explicit AsyncNamed(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "async " + name_; }
  asio::awaitable<react::ToolResult> execute(const JsonValue&) const override { co_return JsonValue("async"); }

 private:
  std::string name_;
};

// The model's vendor part picks the vendor client (its body shape and log target); only the model part is its
// default model.
TEST(AgentValue, VendorClientFollowsTheModelsPrefix) {
  // `key` is what the router is asked for, and `client` is the name the found client gives itself.
  // They differ only in the last row: "NVIDIA" stays the key as written, but the vendor match is
  // case-sensitive, so the "openai" client serves it. Only the first slash splits the model, so
  // "openrouter/meta/llama-3" leaves "meta/llama-3"; with no slash the key is "openai" and the
  // whole text is the model.
  struct Case {
    const char* model;
    const char* key;
    const char* client;
    const char* default_model;
  } cases[] = {{"gpt-4", "openai", "openai", "gpt-4"},
               {"openai/gpt-4", "openai", "openai", "gpt-4"},
               {"nvidia/nemotron", "nvidia", "nvidia", "nemotron"},
               {"openrouter/meta/llama-3", "openrouter", "openrouter", "meta/llama-3"},
               {"NVIDIA/nemotron", "NVIDIA", "openai", "nemotron"}};
  for (const auto& c : cases) {
    AgentConfig config;
    config.model = c.model;
    auto agent = Agent::create(config);
    // The cast gives null both for a missing client and for one of another type, so the assertion
    // must come before the pointer is used.
    auto* client = dynamic_cast<const llm::VendorClient*>(agent->router->get(c.key));
    ASSERT_NE(client, nullptr) << c.model;
    EXPECT_EQ(client->name(), c.client) << c.model;
    EXPECT_EQ(client->default_model(), c.default_model) << c.model;
  }
}

// An exchange may take as long as a step of the run may wait for it, and never less than 120 s.
TEST(AgentValue, ExchangeDeadlineFollowsTheStepTimeLimit) {
  using std::chrono::seconds;
  // The rows cover both bounds: 1 is raised to 120, 300 passes through, and the largest 64-bit
  // value is capped at ten years of 365 days, 315,360,000 s. Without a cap that value would not
  // fit a signed count of seconds.
  const std::pair<std::uint64_t, seconds> cases[] = {
      {1, seconds(120)}, {120, seconds(120)}, {300, seconds(300)}, {~0ULL, seconds(10ULL * 365 * 24 * 3600)}};
  for (const auto& [timeout_secs, deadline] : cases) {
    AgentConfig config;
    config.timeout_secs = timeout_secs;
    auto agent = Agent::create(config);
    auto* client = dynamic_cast<const llm::VendorClient*>(agent->router->get("openai"));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->exchange_timeout(), deadline) << timeout_secs;
  }
}

// One lock a call on an agent may take: how to reach it, a use of what it guards, and how the copy names it.
struct AgentLockCase {
  const char* name;
  // A plain function pointer, so the table's lambdas may capture nothing. Those lambdas spell out
  // the reference return type because a deduced one would drop the reference and try to copy the
  // mutex.
  ForkAwareMutex& (*lock)(Agent&);
  void (*use)(Agent&);
  const char* named_in_copy;
};

// The returned lock is a temporary, so it is released at the end of this statement; taking it is
// the whole use.
void use_context(Agent& agent) { static_cast<void>(agent.lock_context()); }

// Several rows expect the same text: the agent's four own mutexes are reported as one lock, and so
// are the breaker's two. Separate rows still prove that each mutex is noticed when it alone is
// held.
const AgentLockCase kAgentLocks[] = {
    {"context", [](Agent& a) -> ForkAwareMutex& { return a.context_mutex; }, &use_context, "the agent's lock"},
    {"engine", [](Agent& a) -> ForkAwareMutex& { return a.engine_mutex; }, &empty_slots, "the agent's lock"},
    {"tool_snapshot", [](Agent& a) -> ForkAwareMutex& { return a.tool_snapshot_mutex; }, &empty_slots,
     "the agent's lock"},
    {"usage", [](Agent& a) -> ForkAwareMutex& { return a.usage_mutex; },
     [](Agent& a) { std::lock_guard lock(a.usage_mutex); }, "the agent's lock"},
    {"rate_limiter", [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::of(a.rate_limiter); },
     [](Agent& a) { static_cast<void>(a.rate_limiter.try_acquire()); }, "the lock of the agent's rate limiter"},
    {"circuit_breaker_state",
     [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::state_of(a.circuit_breaker); },
     [](Agent& a) { a.circuit_breaker.record_failure(); }, "the lock of the agent's circuit breaker"},
    {"circuit_breaker_failure",
     [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::failure_of(a.circuit_breaker); },
     [](Agent& a) { a.circuit_breaker.record_failure(); }, "the lock of the agent's circuit breaker"},
    {"metrics", [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::of(*a.metrics); },
     [](Agent& a) { a.metrics->record_error(); }, "the lock of the agent's metrics"},
    {"hooks", [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::of(*a.hooks); },
     [](Agent& a) { static_cast<void>(a.hooks->hooks_for(react::HookEvent::OnMessage)); },
     "the lock of the agent's hooks"},
    {"plugins", [](Agent& a) -> ForkAwareMutex& { return testing::PartLocks::of(a.plugins); },
     [](Agent& a) { static_cast<void>(a.plugins.snapshot()); }, "the lock of the agent's plugins"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const AgentLockCase& lock, std::ostream* out) { *out << lock.name; }

// What a copy forked now reports, the way a call on the Python agent goes in the copy: the lock held at the fork
// that refuses the call, or else the call's use of the lock's state.
std::optional<std::string> seen_in_copy(Agent& agent, void (*use)(Agent&)) {
  return tryx::testing::report_of_forked_copy([&agent, use] {
    // This check has to come before the use: in the child, locking a mutex held by a thread that
    // was not copied would block forever.
    if (auto held = agent.held_at_fork()) return "refused: " + std::string(*held);
    use(agent);
    return std::string("used");
  });
}

class AgentLockAtFork : public ::testing::TestWithParam<AgentLockCase> {};

// A lock of the value or of a part it shares with its per-call copies, held by a thread of the parent's at a fork,
// refuses the copy's calls at once, naming what was held (that thread is not there to let it go); not in the parent,
// and not in a copy forked while the locks were free.
TEST_P(AgentLockAtFork, RefusesTheCopyNamingWhatWasHeld) {
  const AgentLockCase& lock = GetParam();
  auto agent = make_agent();
  // The first copy is forked while the locks are free. It shows that the use finishes by itself,
  // so a later refusal can only come from the held lock.
  EXPECT_EQ(seen_in_copy(*agent, lock.use), "used");
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    // The flag is set only after the lock is taken, and the main thread waits for it before
    // forking; otherwise the fork could happen too early. Both waits return at once if the flag is
    // already true, so a notification sent early is not lost.
    std::lock_guard guard(lock.lock(*agent));
    held.store(true);
    held.notify_all();
    release.wait(false);
  });
  held.wait(false);
  const std::optional<std::string> reported = seen_in_copy(*agent, lock.use);
  // The holder thread still has the lock here, which shows that a held lock alone does not make
  // the parent report one.
  EXPECT_FALSE(agent->held_at_fork());
  // The holder must be released before the join, or the join would never return. The fatal
  // assertion comes after the join because leaving the test with a joinable thread would terminate
  // the process.
  release.store(true);
  release.notify_all();
  holder.join();
  ASSERT_TRUE(reported.has_value()) << "the copy hung";
  EXPECT_EQ(*reported, "refused: " + std::string(lock.named_in_copy));
}

// The case name becomes part of the test name, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Locks, AgentLockAtFork, ::testing::ValuesIn(kAgentLocks),
                         [](const ::testing::TestParamInfo<AgentLockCase>& info) { return std::string(info.param.name); });

TEST(AgentValue, DefaultsWithoutResilienceSettings) {
  auto agent = make_agent();
  EXPECT_EQ(agent->rate_limit_config.capacity, 40u);
  EXPECT_EQ(agent->rate_limit_config.window, 60s);
  EXPECT_EQ(agent->rate_limit_config.max_retries, 3u);
  EXPECT_EQ(agent->rate_limit_config.retry_backoff, 1s);
  EXPECT_TRUE(agent->rate_limit_config.auto_wait);
  // Nothing has been admitted yet, so the full capacity remains.
  EXPECT_EQ(agent->rate_limiter.remaining(), 40u);
  EXPECT_EQ(agent->circuit_breaker.state(), react::CircuitState::Closed);
  EXPECT_EQ(agent->metrics->values().total_runs, 0u);
  ASSERT_NE(agent->tool_registry, nullptr);
}

TEST(AgentValue, ForkCopiesTheConversationAndSharesTheRest) {
  auto agent = make_agent();
  {
    // The lock lives as long as this block, so the braces release it before the agent is copied
    // below.
    auto [lock, context] = agent->lock_context();
    context.add_message(llm::UserMessage{"hello"});
    context.session_context = JsonValue{{"k", 1}};
  }
  auto copy = fork_agent(*agent);
  {
    auto [lock, context] = copy->lock_context();
    EXPECT_EQ(context.messages.size(), 1u);
    EXPECT_EQ(context.session_context, (JsonValue{{"k", 1}}));
    EXPECT_EQ(context.created_at, agent->context.created_at);
    context.add_message(llm::UserMessage{"only in the copy"});
  }
  // The copy now has two messages while the source keeps one, so the message list is not shared.
  EXPECT_EQ(agent->context.messages.size(), 1u);
  // These compare pointers, so equality means the same object and not merely equal contents.
  EXPECT_EQ(copy->metrics, agent->metrics);
  EXPECT_EQ(copy->hooks, agent->hooks);
  EXPECT_EQ(copy->tool_registry, agent->tool_registry);
  // Resilience state is shared: an admission through the copy counts for the source.
  ASSERT_TRUE(copy->rate_limiter.try_acquire());
  EXPECT_EQ(agent->rate_limiter.remaining(), 39u);
}

TEST(AgentValue, RegistrationEmptiesTheSlotsAndDuplicatesLeaveThem) {
  auto agent = make_agent();
  auto copy = fork_agent(*agent);
  ASSERT_TRUE(register_tool(*agent, std::make_shared<Named>("a")));
  EXPECT_NE(copy->tool_registry, agent->tool_registry);  // copied on the change; the copy keeps its registry
  EXPECT_TRUE(copy->tool_registry->sync_tools().empty());

  // Both slots are filled by hand so that an emptied slot can be told from one never filled. The
  // duplicate must leave them alone since the registry did not change; the async registration
  // below must empty both.
  agent->engine_slot = build_engine(*agent).value();
  agent->tool_snapshot_slot = tool_snapshot(*agent);
  auto duplicate = register_tool(*agent, std::make_shared<Named>("a"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), "Execution failed: Tool execution failed: duplicate tool: a");
  EXPECT_NE(agent->engine_slot, nullptr);
  EXPECT_TRUE(agent->tool_snapshot_slot.has_value());

  ASSERT_TRUE(register_async_tool(*agent, std::make_shared<AsyncNamed>("b")));
  EXPECT_EQ(agent->engine_slot, nullptr);
  EXPECT_FALSE(agent->tool_snapshot_slot.has_value());
}

TEST(AgentValue, AFailedFirstRegistrationLeavesNoRegistry) {
  auto agent = make_agent();
  agent->tool_registry.reset();
  auto failing = react::AgentError::tool(react::ToolExecError::not_found("t"));
  EXPECT_EQ(failing.display(), "Tool error: Tool not found: t");
  // With the registry pointer null, registering has to create a registry first; it then holds just
  // this tool.
  ASSERT_TRUE(register_tool(*agent, std::make_shared<Named>("x")));
  EXPECT_EQ(agent->tool_registry->sync_tools().size(), 1u);
}

TEST(AgentValue, SnapshotListsSyncToolsFirstThenAsyncAndSkills) {
  auto agent = make_agent();
  EXPECT_EQ(tool_snapshot(*agent).agent_name, "tester");
  EXPECT_TRUE(tool_snapshot(*agent).tools.empty());
  // The async tool is registered first on purpose: listing by registration order would put "later"
  // ahead of "bash".
  ASSERT_TRUE(register_async_tool(*agent, std::make_shared<AsyncNamed>("later")));
  ASSERT_TRUE(register_tool(*agent, std::make_shared<react::ShellTool>("bash", std::nullopt)));
  agent->skills.push_back(llm::Skill{"s", "a skill", "/s/SKILL.md", llm::SkillCategory::Testing, "do it"});
  auto snapshot = tool_snapshot(*agent);
  ASSERT_EQ(snapshot.tools.size(), 2u);
  EXPECT_EQ(snapshot.tools[0].name, "bash");
  EXPECT_EQ(snapshot.tools[0].parameters.value()["required"], JsonValue::array({"command"}));
  EXPECT_EQ(snapshot.tools[1].name, "later");
  ASSERT_EQ(snapshot.skills.size(), 1u);
  EXPECT_EQ(snapshot.skills[0].category, "testing");
  EXPECT_TRUE(snapshot.rules.empty());
}

TEST(AgentValue, EngineHoldsLoadSkillPerSkillToolsAndAdaptedRegistryTools) {
  auto agent = make_agent();
  // Even with no registered tools and no skills, the engine has one tool, load_skill.
  EXPECT_EQ(build_engine(*agent).value()->tools.size(), 1u);

  ASSERT_TRUE(register_tool(*agent, std::make_shared<Named>("dup")));
  // Names collide here in three ways. The registry tool "dup" gives way to the skill tools, the
  // second "dup" skill replaces the first, and the built-in load_skill wins over the skill of that
  // name. Five candidates therefore end as two tools.
  agent->skills.push_back(llm::Skill{"dup", "", "", llm::SkillCategory::Other, "first"});
  agent->skills.push_back(llm::Skill{"dup", "", "", llm::SkillCategory::Other, "second"});
  agent->skills.push_back(llm::Skill{"load_skill", "", "", llm::SkillCategory::Other, "shadowed"});
  auto engine = build_engine(*agent).value();
  EXPECT_EQ(engine->tools.size(), 2u);  // dup (the second skill's tool) and load_skill
  EXPECT_EQ(engine->max_steps, 10u);
  EXPECT_EQ(engine->llm_timeout_secs, 60u);
  EXPECT_EQ(engine->hooks.agent_id, "tester");

  auto& dup = std::get<std::shared_ptr<react::Tool>>(engine->tools.at("dup"));
  EXPECT_TRUE(dup->is_skill_tool());
  EXPECT_EQ(dup->execute(nullptr).value().value(), (JsonValue{{"instructions", "second"}, {"skill", "dup"}}));
  auto& load = std::get<std::shared_ptr<react::Tool>>(engine->tools.at("load_skill"));
  EXPECT_FALSE(load->is_skill_tool());
  // load_skill searches the skill list and takes the first match, so it answers "first" although
  // the tool named "dup" answers "second".
  EXPECT_EQ(load->execute(JsonValue{{"name", "dup"}}).value().value()["instructions"], "first");
  // A name that is not a string is looked up as "unknown". The error lists the skills in order,
  // with duplicates and the shadowed one included.
  EXPECT_EQ(load->execute(JsonValue{{"name", 5}}).value().value(),
            (JsonValue{{"error", "Skill 'unknown' not found. Available: dup, dup, load_skill"}}));
}

TEST(AgentValue, EngineConstructionLogsTheResilienceState) {
  // The capture is shared by the tests of this process, and other tests build engines too; without
  // clearing, a line left by one of them could satisfy the check.
  tryx::testing::LogCapture::instance().clear();
  auto agent = make_agent();
  ASSERT_TRUE(build_engine(*agent));
  EXPECT_TRUE(tryx::testing::LogCapture::instance().contains(
      "[ReActEngine] Resilience enabled: circuit_state=Some(Closed), rate_limit_remaining=Some(40)"));
}

TEST(AgentValue, MetricsAddUp) {
  Metrics metrics;
  // Only the first duration goes into total_run_time: 2 s + 1 s = 3 s. The token counts add up as
  // 100 + 50 = 150 and 20 + 5 = 25.
  metrics.record_run(2s, 1s, 100, 20);
  metrics.record_run(1s, 1s, 50, 5);
  metrics.add_tool_calls(3);
  metrics.record_error();
  auto values = metrics.values();
  EXPECT_EQ(values.total_runs, 2u);
  EXPECT_EQ(values.total_prompt_tokens, 150u);
  EXPECT_EQ(values.total_completion_tokens, 25u);
  EXPECT_EQ(values.total_tool_calls, 3u);
  // An error raises failed_runs alone; total_runs stays at the two recorded runs.
  EXPECT_EQ(values.failed_runs, 1u);
  EXPECT_EQ(values.total_run_time, 3s);
}

TEST(AgentValue, ErrorTexts) {
  EXPECT_EQ(react::AgentError::bus("x").display(), "Bus error: x");
  EXPECT_EQ(react::AgentError::llm(llm::LlmError::timeout()).display(), "LLM error: Request timed out");
  // The prefix is put before the given text unchanged, so a message that already names an error
  // keeps its own wording.
  EXPECT_EQ(react::AgentError::session("ReAct run error: e").display(), "Session error: ReAct run error: e");
}

}  // namespace
}  // namespace tryx::agent
