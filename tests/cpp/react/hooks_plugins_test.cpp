// Hook triggers and their decisions, the blocking trigger, and the plugin chains.
#include <atomic>
#include <stdexcept>

#include <ostream>

#include <gtest/gtest.h>

#include "react/hooks.hpp"
#include "react/plugins.hpp"
#include "test_support.hpp"

namespace tryx::react {
namespace {

using tryx::testing::LogCapture;
using tryx::testing::run_awaitable;

// Small hooks and plugins with fixed behaviour record their calls, and the tests compare both the
// outcome of a chain and who took part in it. The hook half drives a registry through trigger,
// trigger_all and the blocking trigger; the plugin half passes one request along a growing chain.
// Coroutines are run to their end by run_awaitable before the next check. The logs and counters
// are borrowed by raw pointer, so they must outlive every call of the hooks and plugins that use
// them.
class Recorded final : public Hook {
 public:
  Recorded(std::vector<std::string>* log, std::string name, HookDecision decision, bool throws = false)
      : log_(log), name_(std::move(name)), decision_(std::move(decision)), throws_(throws) {}
  asio::awaitable<HookDecision> call(HookEvent, const HookContext&) override {
    // The name is logged before the throw, so a hook that fails still appears in the list of those
    // that ran.
    log_->push_back(name_);
    if (throws_) throw std::runtime_error("broken");
    co_return decision_;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  HookDecision decision_;
  bool throws_;
};

// Besides the decision, a row lists the hooks expected to run. That separates a trigger that
// stopped early from one that went on and returned the same decision.
struct TriggerCase {
  const char* name;
  std::vector<std::pair<HookDecision, bool>> hooks;  // decision, throws
  HookDecision result;
  std::vector<std::string> ran;
};

// GoogleTest finds this by its name and argument type and prints the row's name in failures,
// instead of the raw bytes of the struct.
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class Trigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(Trigger, DecidesInRegistrationOrder) {
  const auto& c = GetParam();
  HookRegistry registry;
  std::vector<std::string> ran;
  for (std::size_t i = 0; i < c.hooks.size(); ++i) {
    // Hooks are named by position, so index 0 is "A" and index 2 is "C". The expected lists in the
    // table rely on this.
    registry.register_hook(HookEvent::AfterToolCall, std::make_shared<Recorded>(&ran, std::string(1, 'A' + i),
                                                                                c.hooks[i].first, c.hooks[i].second));
  }
  EXPECT_EQ(run_awaitable(registry.trigger(HookEvent::AfterToolCall, HookContext{"agent", {}})), c.result);
  EXPECT_EQ(ran, c.ran);
}

// An abort is remembered but does not stop the chain: A aborts, B and C still run, and the result
// is abort. An error stops at once and replaces an earlier abort, so C never runs. A throwing hook
// is turned into an error decision whose text names the event, and the exception does not reach
// the caller.
INSTANTIATE_TEST_SUITE_P(
    Table, Trigger,
    ::testing::Values(
        TriggerCase{"Empty", {}, HookDecision::proceed(), {}},
        TriggerCase{"AbortThenContinue",
                    {{HookDecision::abort(), false}, {HookDecision::proceed(), false}, {HookDecision::proceed(), false}},
                    HookDecision::abort(),
                    {"A", "B", "C"}},
        TriggerCase{"ErrorStops",
                    {{HookDecision::abort(), false}, {HookDecision::error("m"), false}, {HookDecision::proceed(), false}},
                    HookDecision::error("m"),
                    {"A", "B"}},
        TriggerCase{"ThrowingHookStops",
                    {{HookDecision::proceed(), true}, {HookDecision::proceed(), false}},
                    HookDecision::error("hook panicked while handling event 'after_tool_call'"),
                    {"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Registers another hook for the same event while it runs.
class Registering final : public Hook {
 public:
  Registering(HookRegistry* registry, std::shared_ptr<Hook> next) : registry_(registry), next_(std::move(next)) {}
  asio::awaitable<HookDecision> call(HookEvent event, const HookContext&) override {
    // Changes the registry's list for this event while a trigger is going through it, so the
    // trigger must not depend on that list staying as it was.
    registry_->register_hook(event, next_);
    co_return HookDecision::proceed();
  }

 private:
  HookRegistry* registry_;
  std::shared_ptr<Hook> next_;
};

TEST(Hooks, AHookRegisteredDuringATriggerRunsFromTheNextOne) {
  HookRegistry registry;
  std::vector<std::string> ran;
  auto late = std::make_shared<Recorded>(&ran, "late", HookDecision::proceed());
  registry.register_hook(HookEvent::OnMessage, std::make_shared<Registering>(&registry, late));
  run_awaitable(registry.trigger(HookEvent::OnMessage, HookContext{}));
  EXPECT_TRUE(ran.empty());
  run_awaitable(registry.trigger(HookEvent::OnMessage, HookContext{}));
  // Exactly one entry is expected. The second trigger runs the copy of `late` added by the first
  // and also adds another, which would run only in a third trigger.
  EXPECT_EQ(ran, std::vector<std::string>{"late"});
}

TEST(Hooks, TriggerAllAndTheBlockingTriggerOnlyLog) {
  // The capture is one shared instance, so messages left by earlier tests could otherwise satisfy
  // the check below.
  LogCapture::instance().clear();
  HookRegistry registry;
  std::vector<std::string> ran;
  auto hook = std::make_shared<Recorded>(&ran, "h", HookDecision::error("m"));
  registry.register_hook(HookEvent::OnError, hook);
  registry.register_hook(HookEvent::OnError, hook);  // registered twice; its first Error stops the trigger
  // Returns no decision, so the hook's error can be seen only in the log.
  trigger_blocking(registry, HookEvent::OnError, HookContext{"agent", {}});
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_TRUE(LogCapture::instance().contains("Hook trigger returned Error during trigger_all for event 'on_error': m"));

  registry.register_hook(HookEvent::OnMessage, std::make_shared<Recorded>(&ran, "a", HookDecision::proceed()));
  // Fetches the hook registered one line earlier and adds the same object again. Registration does
  // not remove duplicates, so "a" is expected twice below.
  registry.register_hook(HookEvent::OnMessage, registry.hooks_for(HookEvent::OnMessage).front());
  run_awaitable(registry.trigger_all(HookEvent::OnMessage, HookContext{}));
  // The leading "h" is left from the blocking trigger above, as the list is not cleared in
  // between.
  EXPECT_EQ(ran, (std::vector<std::string>{"h", "a", "a"}));
}

// Acts in one of three ways: it declines, sets the temperature, or passes the request on unchanged
// when it has no temperature. The other callbacks return what they were given.
class Temperature final : public Plugin {
 public:
  Temperature(std::optional<float> temperature, bool decline, std::atomic<int>* calls)
      : temperature_(temperature), decline_(decline), calls_(calls) {}
  std::string name() const override { return "temperature"; }
  asio::awaitable<std::optional<PluginLlmRequest>> on_llm_request(PluginLlmRequest request) override {
    // Counted before the decline is decided, so a declining plugin counts as called.
    ++*calls_;
    if (decline_) co_return std::nullopt;
    if (temperature_) request.temperature = temperature_;
    co_return request;
  }
  asio::awaitable<std::optional<llm::ChatCompletionResponse>> on_llm_response(llm::ChatCompletionResponse r) override {
    co_return r;
  }
  asio::awaitable<std::optional<PluginToolCall>> on_tool_call(PluginToolCall c) override { co_return c; }
  asio::awaitable<std::optional<PluginToolResult>> on_tool_result(PluginToolResult r) override { co_return r; }

 private:
  std::optional<float> temperature_;
  bool decline_;
  std::atomic<int>* calls_;
};

TEST(Plugins, ChainPassesChangesOnAndADeclineEndsIt) {
  std::atomic<int> calls{0};
  PluginRegistry registry;
  // Made while the registry is still empty, so the plugins later added through `copy` can reach
  // `registry` only if the two share one list.
  PluginRegistry copy = registry;  // copies share the plugins
  EXPECT_EQ(registry.plugin_count(), 0u);
  auto request = build_plugin_llm_request(llm::LlmRequest{"m", "task", 0.7F, std::nullopt, 5, std::nullopt});
  // With no plugins the request comes back as it was, still holding 0.7, and not as an empty
  // result.
  EXPECT_EQ(run_awaitable(registry.run_llm_request(request))->temperature, 0.7F);

  auto setter = std::make_shared<Temperature>(0.2F, false, &calls);
  copy.register_plugin(setter);
  copy.register_plugin(std::make_shared<Temperature>(std::nullopt, false, &calls));
  EXPECT_EQ(registry.plugin_count(), 2u);
  auto changed = run_awaitable(registry.run_llm_request(request));
  ASSERT_TRUE(changed);
  // The second plugin has no temperature and must receive the changed request for 0.2 to survive.
  // The max_tokens value shows that members no plugin touched are kept.
  EXPECT_EQ(changed->temperature, 0.2F);
  EXPECT_EQ(changed->max_tokens, 5u);

  registry.register_plugin(std::make_shared<Temperature>(std::nullopt, true, &calls));
  registry.register_plugin(setter);  // after the decliner: never called
  // The run above already counted two calls, so the counter starts again to measure only the
  // declined one.
  calls = 0;
  EXPECT_FALSE(run_awaitable(registry.run_llm_request(request)).has_value());
  // The setter, the pass-through and the decliner make 3. The setter registered again behind the
  // decliner would have made it 4.
  EXPECT_EQ(calls, 3);

  // Stream events pass through the default unchanged.
  auto event = run_awaitable(registry.run_stream_event(AgentStreamEvent(TextStreamEvent{"piece"})));
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<TextStreamEvent>(*event).text, "piece");
}

}  // namespace
}  // namespace tryx::react
