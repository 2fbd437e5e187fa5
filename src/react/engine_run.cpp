// The ReAct run loop: LLM calls with limits and retries, tool calls with plugins and hooks around them.
#include "react/engine_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "llm/telemetry.hpp"
#include "llm/duration_text.hpp"
#include "logging/log.hpp"
#include "react/engine_steps.hpp"

namespace tryx::react {
namespace {

using namespace std::chrono_literals;
using ChatOutcome = Result<llm::ChatCompletionResponse, ReactError>;

constexpr const char* kTarget = "react::engine";

// A clock that reads earlier than the start gives zero, so the timing lines do not show a negative
// duration.
Duration since(const Clock& clock, Instant start) {
  Instant now = clock.now();
  return now > start ? now - start : Duration::zero();
}

// Loops over attempts until one gives an answer, fails with an error that is not transient, or
// uses up the count. Admission sits inside the loop, so a retry has to pass the limiter and
// breaker again; a refusal there ends the call at once, without a retry. The request, messages and
// snapshot are references held across suspensions and must outlive the awaitable.
asio::awaitable<ChatOutcome> call_llm(ReActEngine& engine, const llm::LlmRequest& request,
                                      const std::vector<llm::LlmMessage>& messages, const llm::ToolSnapshot& snapshot) {
  const Clock& clock = *engine.clock;
  const Instant started = clock.now();
  // max_retries is the total number of attempts, the first included: 0 and 1 both give one
  // attempt, 3 gives three attempts with two delays between them. Without a config it is three.
  const std::uint32_t attempts = engine.rate_limit_config ? std::max<std::uint32_t>(engine.rate_limit_config->max_retries, 1) : 3;
  std::uint32_t n = 0;
  for (;;) {
    const Instant attempt_started = clock.now();
    if (engine.rate_limit_config) {
      if (auto refused = co_await admit_llm_call(engine)) co_return fail(std::move(*refused));
    }
    llm::ChatResult result = co_await engine.provider->chat(request, messages, snapshot);
    TRYX_INFO(kTarget, "[TIMING] call_llm attempt {}: {}", n, llm::duration_text(since(clock, attempt_started)));
    // Must come before the result is moved from, because the pointer refers to the error inside
    // it. Recording happens per attempt, not per call, so failures of earlier attempts are already
    // in the breaker when the next attempt asks for admission.
    record_llm_outcome(engine, result ? nullptr : &result.error());
    if (result) {
      // The counts are overwritten, not summed. An answer without usage keeps the counts of the
      // previous call, while usage that lacks one number sets that number to 0.
      if (const auto& usage = result->usage) {
        engine.last_prompt_tokens = usage->prompt_tokens.value_or(0);
        engine.last_completion_tokens = usage->completion_tokens.value_or(0);
      }
      TRYX_INFO(kTarget, "[TIMING] call_llm total (attempt {}): {}", n, llm::duration_text(since(clock, started)));
      co_return std::move(result).value();
    }
    llm::LlmError error = std::move(result).error();
    if (!is_transient_llm_error(error)) {
      TRYX_INFO(kTarget, "[TIMING] call_llm total (non-retry error): {}", llm::duration_text(since(clock, started)));
      co_return fail(ReactError::llm(std::move(error)));
    }
    ++n;
    // n now counts the failed attempts. Testing it before the delay returns the last failure
    // without a useless wait: with three attempts, failures 1 and 2 lead to a wait and failure 3
    // returns.
    if (n >= attempts) {
      TRYX_INFO(kTarget, "[TIMING] call_llm total (max retries): {}", llm::duration_text(since(clock, started)));
      co_return fail(ReactError::llm(std::move(error)));
    }
    // 500 ms doubled per attempt; the shift is bounded so that absurd retry counts cannot overflow it.
    std::uint64_t delay_ms = 500ULL << std::min<std::uint32_t>(n - 1, 20);
    TRYX_INFO(kTarget, "[TIMING] call_llm retrying after {}ms delay", delay_ms);
    // The first wait is 500 ms (500 << 0) and the second 1000 ms (500 << 1), so three attempts
    // spend at most 1.5 s here.
    co_await clock.sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

// call_llm under the engine's time limit, rate-limit waits and retry delays included.
asio::awaitable<ChatOutcome> call_llm_in_time(ReActEngine& engine, const llm::LlmRequest& request,
                                              const std::vector<llm::LlmMessage>& messages,
                                              const llm::ToolSnapshot& snapshot) {
  using namespace asio::experimental::awaitable_operators;
  // Ten years stands for "no limit" and keeps the timer's arithmetic in range.
  constexpr std::uint64_t kMaxSecs = 10ULL * 365 * 24 * 3600;
  // Started once for all attempts together, so a slow first attempt leaves less time for the
  // retries. A setting of 0 is a limit of zero seconds, not the absence of one.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::seconds(std::min(engine.llm_timeout_secs, kMaxSecs)));
  // The side that completes first wins and the other is cancelled; the await resumes after both
  // have ended, so call_llm no longer uses the borrowed references afterwards. A failed
  // ChatOutcome is a normal completion and wins the race just as an answer does. Index 0 is the
  // call, index 1 the timer.
  auto raced = co_await (call_llm(engine, request, messages, snapshot) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail(ReactError::timeout("LLM prediction timed out"));
  co_return std::move(std::get<0>(raced));
}

// The shared id ties the result to its call, so the two messages are added together, with nothing
// between them.
void append_call(llm::Context& context, const std::string& id, const std::string& name, const ToolArguments& args,
                 std::string result_text) {
  context.add_message(llm::AssistantToolCallMessage{id, name, args});
  context.add_message(llm::ToolResultMessage{id, std::move(result_text)});
}

// One tool call of a response; a failure here is a hook stop that ends the run. (Arguments of a co_await
// are named first throughout: the co_await rule in common/runtime.hpp.)
asio::awaitable<std::optional<ReactError>> handle_tool_call(ReActEngine& engine, llm::Context& context,
                                                            const llm::ToolCall& call) {
  const std::string& id = call.id;
  // A call without a name goes on under the empty name and is looked up like any other; if no tool
  // has that name, the model reads a not-found error.
  const std::string name = call.function.name.value_or("");
  auto read = read_tool_arguments(call.function.arguments.value_or(""));
  if (!read) {
    append_unreadable_call(context, id, name, read.error());
    co_return std::nullopt;
  }
  ToolArguments args = std::move(read).value();

  // A skill that is still fresh is answered from the cache right here, before plugins, hooks and
  // the tool, and without raising engine.tool_calls.
  if (name == "load_skill") {
    const std::string skill = requested_skill(args.value());
    if (auto entry = engine.skill_cache.find_fresh(skill)) {
      append_call(context, id, name, args,
                  "Skill '" + skill +
                      "' is already loaded. DO NOT call load_skill again. Use the skill instructions below to answer "
                      "the user's question directly.\n\n" +
                      entry->instructions);
      co_return std::nullopt;
    }
  }

  // Captures by reference are enough because engine, name and this closure all outlive the await
  // below. The lambda is not a coroutine itself; it returns the one made by execute_engine_call.
  ToolCallExecute execute = [&engine, &name](const ToolArguments& call_args) {
    return execute_engine_call(engine, name, call_args);
  };
  auto calling = run_tool_call(engine.hooks, name, args, execute, kRunPluginFailurePrefix);
  auto called = co_await std::move(calling);
  // A hook's stop leaves before anything is appended, so the conversation has neither the call nor
  // a result for it.
  if (!called) co_return std::move(called).error();
  ToolCallOutcome plugged = std::move(called).value();

  if (plugged) {
    const JsonValue& value = plugged->value();
    // Caching needs a non-empty "instructions" string, so a result such as {"error": ...} is not
    // stored and the model can ask again. The key comes from args as the tool-call plugins left
    // them, which is the skill the tool was really asked for.
    if (name == "load_skill" && value.is_object()) {
      auto instructions = value.find("instructions");
      if (instructions != value.end() && instructions->is_string() && !instructions->get_ref<const std::string&>().empty())
        engine.skill_cache.insert(requested_skill(args.value()), *instructions);
    }
    llm::log_telemetry(engine.telemetry_enabled, llm::ToolTelemetry{name, args.value(), value});
    // The conversation records the arguments that ran, which plugins may have changed from what
    // the model wrote, and the result as the result plugins left it.
    append_call(context, id, name, args, plugged->json_text());
  } else {
    // The model sees the failure's text, as in the streamed loop.
    append_call(context, id, name, args, "Error: " + plugged.error());
  }
  co_return std::nullopt;
}

// The hook's decision is not looked at, so OnComplete can observe the answer but neither change
// nor stop it. When the model gave no content, an empty assistant message still closes the turn in
// the conversation.
asio::awaitable<RunResult> finish(ReActEngine& engine, llm::Context& context, std::string last_text,
                                  bool answer_appended) {
  // The answer's own assistant message is already in the conversation when the model gave one.
  if (!answer_appended) context.add_message(llm::AssistantMessage{last_text});
  HookContext complete = hook_context(engine, "answer", last_text);
  co_await engine.hooks.hooks->trigger(HookEvent::OnComplete, std::move(complete));
  llm::log_telemetry(engine.telemetry_enabled, llm::FinalAnswerTelemetry{last_text});
  co_return last_text;
}

}  // namespace

// Kinds and statuses not listed count as permanent: HTTP 503 is tried again, while HTTP 400 or 500
// ends the call at its first attempt.
bool is_transient_llm_error(const llm::LlmError& error) {
  switch (error.kind()) {
    case llm::LlmError::Kind::Timeout:
    case llm::LlmError::Kind::RateLimited:
      return true;
    case llm::LlmError::Kind::Http: {
      // No answer arrived: the request could not be sent (connection refused or dropped, deadline passed).
      if (error.unanswered()) return true;
      int status = error.status();
      return status == 429 || status == 502 || status == 503 || status == 504;
    }
    default:
      return false;
  }
}

// "Thought: done\nFinal Answer: 42 \n" gives "42". Without the marker the content comes back
// untrimmed.
std::string extract_final_answer(const std::string& content) {
  constexpr std::string_view marker = "Final Answer:";
  auto at = content.find(marker);
  if (at == std::string::npos) return content;
  constexpr const char* kSpace = " \t\n\r\f\v";
  std::string rest = content.substr(at + marker.size());
  auto first = rest.find_first_not_of(kSpace);
  // Without this return, a marker followed by nothing but whitespace would pass npos to substr,
  // which throws.
  if (first == std::string::npos) return {};
  auto last = rest.find_last_not_of(kSpace);
  return rest.substr(first, last - first + 1);
}

// The request is a copy owned by the run and lives through all steps, so what request plugins
// change in one step is what they start from in the next.
asio::awaitable<RunResult> react_run(ReActEngine& engine, llm::LlmRequest request, llm::Context& context,
                                     const llm::ToolSnapshot& snapshot) {
  // Added once, before any plugin runs: a plugin that later rewrites request.input does not alter
  // this message.
  context.add_message(llm::UserMessage{request.input});
  std::uint64_t step = 0;

  for (;;) {
    // Every step so far ended in tool calls: the run was cut off, which its caller must be able to tell from
    // an empty answer.
    if (step >= engine.max_steps) co_return fail(ReactError::step_limit(engine.max_steps));
    // A step is one pass with one LLM call, however many tools it leads to. With max_steps 10 the
    // eleventh pass fails; with 0 the run fails before any call, the user message already
    // appended.
    ++step;

    // Runs ahead of the hook so that the hook is shown the model name the plugins chose.
    co_await run_request_plugins(engine, request);

    HookContext before_context = hook_context(engine, "model", request.model);
    auto before = co_await engine.hooks.hooks->trigger(HookEvent::BeforeLlmCall, std::move(before_context));
    if (auto stop = stop_for(before, "before_llm_call aborted")) co_return fail(std::move(*stop));

    auto called = co_await call_llm_in_time(engine, request, context.messages, snapshot);
    if (!called) co_return fail(std::move(called).error());
    llm::ChatCompletionResponse response = std::move(called).value();

    if (engine.hooks.plugins.plugin_count() > 0) {
      // The plugins get a copy, so the response is still whole if the chain declines.
      llm::ChatCompletionResponse seen = response;
      if (auto changed = co_await engine.hooks.plugins.run_llm_response(std::move(seen))) response = std::move(*changed);
    }
    HookContext after_context = hook_context(engine, "response_type", "react");
    // Unlike BeforeLlmCall, the decision is dropped here: this hook cannot stop the run.
    co_await engine.hooks.hooks->trigger(HookEvent::AfterLlmCall, std::move(after_context));
    // Asking again would most likely get the same answer, each time a paid request, until the step limit.
    if (response.choices.empty()) co_return fail(ReactError::malformed(std::string(llm::kNoChoice)));

    // Stays set for the remaining choices once a call was seen, so text in a later choice is not
    // taken as the answer. If the first choice has no calls, its text ends the run and later
    // choices are not read. An empty tool_calls list counts as no calls.
    bool had_tool_calls = false;
    for (const auto& choice : response.choices) {
      if (choice.message.tool_calls) {
        for (const auto& call : *choice.message.tool_calls) {
          had_tool_calls = true;
          // Calls run one after another in the model's order. A stop skips those that are left,
          // while results already appended stay.
          if (auto stop = co_await handle_tool_call(engine, context, call)) co_return fail(std::move(*stop));
        }
      }
      if (had_tool_calls) {
        // Tool results go back to the model whatever the finish reason says ("stop" included).
        continue;
      }
      const auto& content = choice.message.content;
      std::string last_text;
      bool appended = false;
      if (content && !content->empty()) {
        // The hook and the caller get the extracted text, whereas the conversation keeps the full
        // content, marker included.
        last_text = extract_final_answer(*content);
        HookContext thought = hook_context(engine, "thought", last_text);
        co_await engine.hooks.hooks->trigger(HookEvent::OnMessage, std::move(thought));
        context.add_message(llm::AssistantMessage{*content});
        appended = true;
      }
      co_return co_await finish(engine, context, std::move(last_text), appended);
    }
  }
}

}  // namespace tryx::react
