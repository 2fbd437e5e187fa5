// Steps shared by the engine loops: hook contexts, stop decisions, admission, tool execution.
#include "react/engine_steps.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "common/runtime.hpp"
#include "llm/duration_text.hpp"
#include "common/written_json_read.hpp"
#include "logging/log.hpp"

namespace tryx::react {

using namespace std::chrono_literals;

// The other overloads all end up here. The strings are taken by value, so the engine forms copy
// the agent id and the context does not depend on the engine's own string.
HookContext hook_context(std::string agent_id, const char* key, std::string value) {
  HookContext context{std::move(agent_id), {}};
  context.insert(key, std::move(value));
  return context;
}

HookContext hook_context(std::string agent_id, const char* key1, std::string value1, const char* key2,
                         std::string value2) {
  HookContext context = hook_context(std::move(agent_id), key1, std::move(value1));
  context.insert(key2, std::move(value2));
  return context;
}

HookContext hook_context(const ReActEngine& engine, const char* key, std::string value) {
  return hook_context(engine.hooks.agent_id, key, std::move(value));
}

HookContext hook_context(const ReActEngine& engine, const char* key1, std::string value1, const char* key2,
                         std::string value2) {
  return hook_context(engine.hooks.agent_id, key1, std::move(value1), key2, std::move(value2));
}

// An abort carries no text of its own into the failure, so the caller's text says which hook point
// stopped the run. A hook error leaves the switch and uses its own message.
std::optional<ReactError> stop_for(const HookDecision& decision, const char* abort_text) {
  switch (decision.kind()) {
    case HookDecision::Kind::Continue: return std::nullopt;
    case HookDecision::Kind::Abort: return ReactError::hook_abort(abort_text);
    case HookDecision::Kind::Error: break;
  }
  return ReactError::hook_abort(decision.message());
}

// The limiter is asked before the breaker, so after a wait the breaker is judged by its state at
// that moment, not by the one from before the wait. An engine with neither is admitted at once.
asio::awaitable<std::optional<ReactError>> admit_llm_call(const ReActEngine& engine) {
  const Clock& clock = *engine.clock;
  if (engine.rate_limiter) {
    bool admitted = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (engine.rate_limiter->try_acquire()) {
        admitted = true;
        break;
      }
      // The third refusal ends the loop without another wait, so there are at most two waits for
      // three tries.
      if (attempt == 2) break;
      // The fallback is 500 ms after the first refusal (1 << 0) and 1 s after the second (1 << 1).
      // A known slot in the future replaces it: a slot 4 s ahead means a 4 s wait. A slot that is
      // absent or already past keeps the fallback, so the wait is not zero or negative.
      Duration wait = 500ms * std::min(1 << attempt, 6);
      if (auto slot = engine.rate_limiter->next_slot(); slot && *slot > clock.now()) wait = *slot - clock.now();
      if (engine.rate_limiter->first_wait()) {
        // Said once per limiter: a default limit that makes runs wait is otherwise easily taken for slowness.
        const RateLimitConfig& limit = engine.rate_limiter->config();
        TRYX_INFO("react::resilience",
                  "[RateLimiter] LLM calls are limited to {} per {} for this agent and now wait for the limit; "
                  "AgentConfig's rate_limit_capacity and rate_limit_window_secs raise it",
                  limit.capacity, llm::duration_text(limit.window));
      }
      TRYX_INFO("react::resilience", "[RateLimiter] Waiting {} for rate limit reset (attempt {}/{})",
                llm::duration_text(wait), attempt + 1, 3);
      // Waiting reserves nothing; the next turn has to acquire a place again and can be refused.
      co_await clock.sleep_for(wait);
    }
    if (!admitted) {
      const RateLimitConfig& limit = engine.rate_limiter->config();
      co_return ReactError::resilience(ResilienceError::rate_limited(limit.capacity, limit.window));
    }
  }
  if (engine.circuit_breaker && !engine.circuit_breaker->allow()) {
    co_return ReactError::resilience(ResilienceError::circuit_open());
  }
  co_return std::nullopt;
}

// Does nothing unless both the rate-limit settings and a breaker are present. The pointer is used
// during the call alone, so it may refer to an error the caller moves away afterwards.
void record_llm_outcome(const ReActEngine& engine, const llm::LlmError* failure) {
  if (!engine.rate_limit_config || !engine.circuit_breaker) return;
  if (failure == nullptr) {
    engine.circuit_breaker->record_success();
  } else if (!failure->unsent()) {
    engine.circuit_breaker->record_failure();
  }
}

asio::awaitable<ToolResult> execute_engine_tool(const EngineTool& entry, const ToolArguments& args) {
  if (const auto* sync = std::get_if<std::shared_ptr<Tool>>(&entry)) {
    // A named job (the co_await rule in common/runtime.hpp).
    std::function<ToolResult(std::stop_token)> job = [tool = *sync, args](std::stop_token stop) -> ToolResult {
      // Caught inside the job, so the exception becomes a tool failure before it leaves the pool's
      // thread. The job has its own copies of the handle and the arguments, because it may still
      // be running when the awaiting coroutine is gone.
      try {
        return tool->execute_written(args, std::move(stop));
      } catch (const std::exception& error) {
        return fail(ToolError::failed(error.what()));
      }
    };
    co_return co_await run_user_code_stoppable(std::move(job));
  }
  // A tool that throws fails like any other; a cancellation goes on ending the run.
  std::exception_ptr escaped;
  try {
    auto result = co_await std::get<std::shared_ptr<AsyncTool>>(entry)->execute_written(args);
    co_return result;
  } catch (...) {
    // The exception is just kept here and sorted below into a cancellation or a tool failure.
    escaped = std::current_exception();
  }
  // Turned into a failed result, a cancellation would be reported to the model as a tool error and
  // the run would carry on.
  if (detail::is_cancellation(escaped)) std::rethrow_exception(escaped);
  co_return fail(ToolError::failed(detail::describe(escaped)));
}

// Arguments that are no object, lack the member or hold a number there all give the empty text,
// which callers then use as a skill name like any other.
std::string requested_skill(const JsonValue& args) {
  if (args.is_object()) {
    if (auto member = args.find("name"); member != args.end() && member->is_string()) return *member;
  }
  return {};
}

asio::awaitable<void> run_request_plugins(const ReActEngine& engine, llm::LlmRequest& request) {
  if (engine.hooks.plugins.plugin_count() == 0) co_return;
  PluginLlmRequest seen = build_plugin_llm_request(request);
  auto changed = co_await engine.hooks.plugins.run_llm_request(std::move(seen));
  if (!changed) co_return;
  // All six fields are assigned without comparison, so an answering plugin has to carry over the
  // values it wants kept. The rest of the request is untouched.
  request.model = std::move(changed->model);
  request.input = std::move(changed->input);
  request.temperature = changed->temperature;
  request.top_p = changed->top_p;
  request.max_tokens = changed->max_tokens;
  request.top_k = changed->top_k;
}

asio::awaitable<void> run_tool_call_plugins(const PluginRegistry& plugins, const std::string& name,
                                           ToolArguments& args) {
  if (plugins.plugin_count() == 0) co_return;
  PluginToolCall seen{std::nullopt, name, args, {}};
  auto changed = co_await plugins.run_tool_call(std::move(seen));
  // Nothing but the arguments is taken back: a plugin that changes the tool name in its answer
  // does not redirect the call.
  if (changed) args = std::move(changed->args);
}

namespace {

asio::awaitable<ToolCallOutcome> run_tool_result_plugins(const PluginRegistry& plugins, ToolCallOutcome outcome,
                                                         std::string_view plugin_failure_prefix) {
  if (plugins.plugin_count() == 0) co_return outcome;
  // Built from a copy of the outcome, since the original is returned when the chain declines. A
  // failure is shown with a null result and its text.
  PluginToolResult seen = outcome ? PluginToolResult{true, *outcome, std::nullopt, {}}
                                  : PluginToolResult{false, JsonValue(), outcome.error(), {}};
  auto changed = co_await plugins.run_tool_result(std::move(seen));
  if (!changed) co_return outcome;
  // The answer's success flag decides alone, so a plugin can turn a failure into a result or the
  // reverse. In a run, an answer without success and with error "blocked" becomes "Tool error:
  // blocked", which handle_tool_call shows the model as "Error: Tool error: blocked".
  if (changed->success) co_return std::move(changed->result);
  co_return fail(std::string(plugin_failure_prefix) + changed->error.value_or("Plugin error"));
}

}  // namespace

asio::awaitable<Result<ToolCallOutcome, ReactError>> run_tool_call(const AgentHooks& parties, const std::string& name,
                                                                   ToolArguments& args, const ToolCallExecute& execute,
                                                                   std::string_view plugin_failure_prefix) {
  // Every operation is made before its co_await (the co_await rule in common/runtime.hpp).
  auto plugging = run_tool_call_plugins(parties.plugins, name, args);
  // Has to finish before the next coroutine starts, because that one reads args by reference and
  // must find the plugins' version there.
  co_await std::move(plugging);
  auto running = run_plugged_tool_call(parties, name, args, execute, plugin_failure_prefix);
  co_return co_await std::move(running);
}

asio::awaitable<Result<ToolCallOutcome, ReactError>> run_plugged_tool_call(const AgentHooks& parties,
                                                                           const std::string& name,
                                                                           const ToolArguments& args,
                                                                           const ToolCallExecute& execute,
                                                                           std::string_view plugin_failure_prefix) {
  HookContext before_context =
      hook_context(parties.agent_id, "tool_name", name, "tool_args", compact_written_text(args));
  auto asking = parties.hooks->trigger(HookEvent::BeforeToolCall, std::move(before_context));
  HookDecision before = co_await std::move(asking);
  // A stop here means the tool does not run, and neither the result plugins nor the AfterToolCall
  // hooks are reached.
  if (auto stop = stop_for(before, "before_tool_call aborted")) co_return fail(std::move(*stop));

  auto running = execute(args);
  ToolCallOutcome outcome = co_await std::move(running);

  // Made before the outcome is moved into the result plugins; afterwards there would be nothing
  // left to read. A failed outcome appears to the hooks as an empty "tool_result", not as its
  // error text.
  HookContext after_context =
      hook_context(parties.agent_id, "tool_name", name, "tool_result", outcome ? outcome->json_text() : std::string());
  auto replugging = run_tool_result_plugins(parties.plugins, std::move(outcome), plugin_failure_prefix);
  ToolCallOutcome plugged = co_await std::move(replugging);
  auto telling = parties.hooks->trigger(HookEvent::AfterToolCall, std::move(after_context));
  HookDecision after = co_await std::move(telling);
  // The tool has already run by now: the stop discards its outcome but cannot undo its effects.
  if (auto stop = stop_for(after, "after_tool_call aborted")) co_return fail(std::move(*stop));
  co_return plugged;
}

asio::awaitable<ToolCallOutcome> execute_engine_call(ReActEngine& engine, const std::string& name,
                                                     const ToolArguments& args) {
  // Starts as the not-found failure and is replaced once the map has the tool, so an unknown name
  // becomes text for the model rather than the end of the run.
  ToolCallOutcome outcome = fail(ReactError::tool_error(ToolError::not_found(name).debug()).display());
  if (auto found = engine.tools.find(name); found != engine.tools.end()) {
    // The map entry is borrowed for the whole run of the tool, so it must not be removed or
    // replaced meanwhile.
    auto executed = co_await execute_engine_tool(found->second, args);
    if (executed) {
      outcome = std::move(executed).value();
    } else {
      outcome = fail(ReactError::tool_error(executed.error().debug()).display());
    }
  }
  // Unknown and failing tools count too. The count rises after the tool is done, so a cancellation
  // that escapes the await above leaves it unchanged.
  engine.tool_calls.fetch_add(1);
  co_return outcome;
}

// The failure texts are worded to complete the sentence in append_unreadable_call: the arguments
// text [1] gives "a JSON array, not an object", which the model reads as "the arguments of this
// call are a JSON array, not an object, so the tool ...".
Result<ToolArguments, std::string> read_tool_arguments(std::string text) {
  // Tested before parsing, since blank text is not valid JSON and would be refused by the reader.
  if (text.find_first_not_of(" \t\n\r") == std::string::npos) return ToolArguments(JsonValue::object());
  WrittenRead read = read_written(std::move(text));
  if (!read.json) return fail("not valid JSON (" + read.error + ")");
  // Such a value could never reach Python: the tool would fail on it, and so would every later look at the
  // conversation from Python that meets it.
  if (!read.python_refusal.empty()) return fail("JSON holding an " + read.python_refusal);
  const JsonValue& value = read.json->value();
  // Models send null for a tool without parameters, as they send nothing.
  if (value.is_null()) return ToolArguments(JsonValue::object());
  // Tools index their arguments by name: anything else would fail inside the tool, where only the model sees it.
  if (!value.is_object()) return fail(std::string("a JSON ") + value.type_name() + ", not an object");
  // Moved last, because value above refers into the same object.
  return std::move(*read.json);
}

// Adds the same pair of messages under one id as a call that ran, and starts the result with
// "Error: " as failed tools do. The text the model wrote is not kept; the reason describes it
// instead.
void append_unreadable_call(llm::Context& context, const std::string& id, const std::string& name,
                            const std::string& reason) {
  context.add_message(llm::AssistantToolCallMessage{id, name, ToolArguments(JsonValue::object())});
  context.add_message(llm::ToolResultMessage{
      id, "Error: the arguments of this call are " + reason + ", so the tool '" + name +
              "' did not run. Call it again with its arguments as one JSON object."});
}

}  // namespace tryx::react
