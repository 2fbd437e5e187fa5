// The streaming agentic loop: steps of one streamed LLM answer each, tool calls handled as they arrive.
#include "agent/agentic_loop.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/runtime.hpp"
#include "llm/stream_reader.hpp"
#include "llm/telemetry.hpp"
#include "react/engine_steps.hpp"

namespace tryx::agent {
namespace {

using react::hook_context;
using react::HookDecision;
using react::HookEvent;
using react::LoopErrorEvent;
using react::ReactError;
using react::stop_for;
using react::ToolCallOutcome;

// One chat_stream call; with rate-limit settings it passes the limiter and the breaker first and its
// outcome is recorded in the breaker.
asio::awaitable<Result<llm::LlmStream, ReactError>> open_stream(react::ReActEngine& engine,
                                                                const llm::LlmRequest& request,
                                                                const std::vector<llm::LlmMessage>& messages,
                                                                const llm::ToolSnapshot& offered) {
  if (engine.rate_limit_config) {
    if (auto refused = co_await react::admit_llm_call(engine)) co_return fail(std::move(*refused));
  }
  llm::ChatStreamResult opened = co_await engine.provider->chat_stream(request, messages, offered);
  react::record_llm_outcome(engine, opened ? nullptr : &opened.error());
  if (!opened) co_return fail(ReactError::llm(std::move(opened).error()));
  co_return std::move(opened).value();
}

// The LLM's share of one step: opening its stream and waiting for each of its items may take the engine's
// LLM time limit together, as one whole call may in the engine loop. The time that tools and the consumer
// take in between does not count.
class LlmTimeBudget {
 public:
  explicit LlmTimeBudget(std::uint64_t secs) {
    // Ten years stands for "no limit" and keeps the timer's arithmetic in range.
    constexpr std::uint64_t kMaxSecs = 10ULL * 365 * 24 * 3600;
    left_ = std::chrono::seconds(std::min(secs, kMaxSecs));
  }

  // The operation's value, or nullopt when the budget ran out first (the operation is then cancelled).
  template <class T>
  asio::awaitable<std::optional<T>> wait(asio::awaitable<T> op) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<T> out = co_await tryx::with_timeout(std::move(op), left_);
    const auto spent = std::chrono::steady_clock::now() - started;
    left_ = spent < left_ ? left_ - std::chrono::duration_cast<std::chrono::steady_clock::duration>(spent)
                          : std::chrono::steady_clock::duration::zero();
    co_return out;
  }

 private:
  std::chrono::steady_clock::duration left_;
};

JsonValue cached_skill(const std::string& name, const std::string& instructions) {
  JsonValue value = JsonValue::object();
  value["cached"] = true;
  value["instructions"] = instructions;
  value["name"] = name;
  return value;
}

class Loop {
 public:
  Loop(react::ReActEngine& engine, llm::Context& context, const LoopSink& sink)
      : engine_(engine), context_(context), sink_(sink) {}

  asio::awaitable<LoopEnd> run(llm::LlmRequest request, const llm::ToolSnapshot& snapshot) {
    // Every call offers the snapshot's tools and one load_skill definition; the snapshot itself is kept as it is.
    llm::ToolSnapshot offered = snapshot;
    offered.tools.push_back(react::load_skill_definition());
    const std::uint64_t max_steps = engine_.max_steps;

    for (std::uint64_t step = 0; step < max_steps; ++step) {
      co_await react::run_request_plugins(engine_, request);
      react::HookContext before_context = hook_context(engine_, "model", request.model);
      HookDecision before = co_await engine_.hooks.hooks->trigger(HookEvent::BeforeLlmCall, std::move(before_context));
      if (auto stop = stop_for(before, "before_llm_call aborted")) co_return co_await failed(std::move(*stop));

      LlmTimeBudget budget(engine_.llm_timeout_secs);
      auto opening = open_stream(engine_, request, context_.messages, offered);
      auto opened = co_await budget.wait(std::move(opening));
      if (!opened) co_return co_await failed(ReactError::timeout("LLM prediction timed out"));
      if (!*opened) co_return co_await failed(std::move(*opened).error());

      auto reading = read_answer(std::move(*opened).value(), budget);
      StepAnswer answer = co_await std::move(reading);
      if (answer.ended) co_return *answer.ended;
      auto closing = close_step(answer.text, answer.had_tool_calls);
      if (std::optional<LoopEnd> ended = co_await std::move(closing)) co_return *ended;
    }
    // Every step ended in tool calls: the run was cut off, which its reader must be able to tell from an answer.
    co_return co_await failed(ReactError::step_limit(max_steps));
  }

 private:
  // What reading one step's stream gave: its text and whether it called tools, or how the loop ended meanwhile.
  struct StepAnswer {
    std::optional<LoopEnd> ended;
    std::string text;
    bool had_tool_calls = false;
  };

  // Reads one step's stream to its end: text and reasoning go to the sink as they arrive, tool calls are
  // handled as they arrive; the stream is released before this completes.
  asio::awaitable<StepAnswer> read_answer(llm::LlmStream stream, LlmTimeBudget& budget) {
    StepAnswer answer;
    bool reading = true;
    bool finished = false;
    while (reading) {
      auto waited = co_await budget.wait(stream.next());
      if (!waited) {
        answer.ended = co_await failed(ReactError::timeout("LLM prediction timed out"));
        co_return answer;
      }
      std::optional<llm::LlmStreamItem> item = std::move(*waited);
      if (!item) {
        // A cancelled run's wait ends without an item: the run is abandoned, its partial answer is no answer.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) answer.ended = LoopEnd::abandoned;
        break;
      }
      if (!*item) {
        ReactError failure = ReactError::llm(std::move(*item).error());
        answer.ended = co_await failed(std::move(failure));
        co_return answer;
      }
      llm::LlmStreamEvent event = std::move(*item).value();
      if (auto* text = std::get_if<llm::TextEvent>(&event)) {
        answer.text += text->text;
        const react::LoopEvent out = react::TextStreamEvent{std::move(text->text)};
        if (!co_await sink_(out)) answer.ended = LoopEnd::abandoned;
      } else if (auto* reasoning = std::get_if<llm::ReasoningEvent>(&event)) {
        const react::LoopEvent out = react::ThinkingStreamEvent{std::move(reasoning->text)};
        if (!co_await sink_(out)) answer.ended = LoopEnd::abandoned;
      } else if (auto* call = std::get_if<llm::ToolCallEvent>(&event)) {
        answer.had_tool_calls = true;
        answer.ended = co_await handle_tool_call(std::move(*call));
      } else if (std::holds_alternative<llm::StoppedEvent>(event)) {
        const react::LoopEvent out = react::StoppedStreamEvent{};
        if (!co_await sink_(out)) answer.ended = LoopEnd::abandoned;
        reading = false;
      } else {
        reading = false;  // Finish
        finished = true;
      }
      if (answer.ended) co_return answer;
    }
    // What follows the finish reason (the usage the service reports last) ends the body soon after;
    // nothing of it is passed on. A budget spent meanwhile only cuts this wait short.
    while (finished) {
      auto rest = co_await budget.wait(stream.next());
      finished = rest && rest->has_value();
    }
    record_usage(stream);
    co_return answer;
  }

  // The hooks after one step's answer; the loop's end when the answer called no tools (empty: it goes on).
  asio::awaitable<std::optional<LoopEnd>> close_step(const std::string& answer, bool had_tool_calls) {
    react::HookContext after = hook_context(engine_, "response_type", "stream", "response_text", answer);
    after.insert("had_tool_calls", had_tool_calls ? "true" : "false");
    co_await engine_.hooks.hooks->trigger(HookEvent::AfterLlmCall, std::move(after));
    if (!answer.empty()) {
      react::HookContext thought = hook_context(engine_, "thought", answer);
      co_await engine_.hooks.hooks->trigger(HookEvent::OnMessage, std::move(thought));
      if (!had_tool_calls) context_.add_message(llm::AssistantMessage{answer});
    }
    if (had_tool_calls) co_return std::nullopt;

    react::HookContext final_answer = hook_context(engine_, "answer", answer);
    co_await engine_.hooks.hooks->trigger(HookEvent::OnComplete, std::move(final_answer));
    llm::log_telemetry(engine_.telemetry_enabled, llm::FinalAnswerTelemetry{answer});
    const react::LoopEvent done = react::DoneStreamEvent{};
    if (!co_await sink_(done)) co_return LoopEnd::abandoned;
    co_return LoopEnd::finished;
  }

  asio::awaitable<LoopEnd> failed(ReactError error) {
    const react::LoopEvent out = LoopErrorEvent{std::move(error)};
    co_await sink_(out);
    co_return LoopEnd::failed;
  }

  // The token counts of a streamed answer, as for a whole call: when the service reported them.
  void record_usage(const llm::LlmStream& stream) {
    if (auto usage = stream.usage()) {
      engine_.last_prompt_tokens = usage->prompt_tokens.value_or(0);
      engine_.last_completion_tokens = usage->completion_tokens.value_or(0);
    }
  }

  // A skill this run loaded already is answered from the run's own map without running the tool (the call is
  // counted all the same).
  asio::awaitable<ToolCallOutcome> execute(const std::string& name, const react::ToolArguments& args,
                                           const std::string* skill) {
    if (skill != nullptr) {
      if (auto cached = loaded_skills_.find(*skill); cached != loaded_skills_.end()) {
        engine_.tool_calls.fetch_add(1);
        co_return react::ToolOutput(cached_skill(*skill, cached->second));
      }
    }
    co_return co_await react::execute_engine_call(engine_, name, args);
  }

  // Empty when the loop goes on; otherwise how it ended.
  asio::awaitable<std::optional<LoopEnd>> handle_tool_call(llm::ToolCallEvent call) {
    std::string name = std::move(call.name);
    auto read = react::read_tool_arguments(std::move(call.arguments));
    if (!read) {
      react::append_unreadable_call(context_, call.id ? *call.id : "call_" + llm::new_uuid_v4(), name, read.error());
      co_return std::nullopt;
    }
    react::ToolArguments args = std::move(read).value();
    // The consumer is shown the arguments that will run: the tool-call plugins' answer, not the model's.
    auto plugging = react::run_tool_call_plugins(engine_.hooks.plugins, name, args);
    co_await std::move(plugging);
    const react::LoopEvent announced = react::ToolCallStreamEvent{name, args, call.id};
    if (!co_await sink_(announced)) co_return LoopEnd::abandoned;
    const std::string call_id = call.id ? *call.id : "call_" + llm::new_uuid_v4();

    const bool is_skill_load = name == "load_skill";
    std::string skill;  // the skill asked for, read from the arguments the plugins left
    react::ToolCallExecute execute_call = [this, &name, &skill, is_skill_load](const react::ToolArguments& call_args) {
      if (is_skill_load) skill = react::requested_skill(call_args.value());
      return execute(name, call_args, is_skill_load ? &skill : nullptr);
    };
    auto calling =
        react::run_plugged_tool_call(engine_.hooks, name, args, execute_call, react::kRunPluginFailurePrefix);
    auto called = co_await std::move(calling);
    if (!called) co_return co_await failed(std::move(called).error());
    ToolCallOutcome outcome = std::move(called).value();

    std::string content;
    if (outcome) {
      const JsonValue& value = outcome->value();
      if (is_skill_load && value.is_object()) {
        auto instructions = value.find("instructions");
        auto cached_flag = value.find("cached");
        const bool was_cached = cached_flag != value.end() && cached_flag->is_boolean() && cached_flag->get<bool>();
        if (instructions != value.end() && instructions->is_string() &&
            !instructions->get_ref<const std::string&>().empty() && !was_cached) {
          loaded_skills_.insert_or_assign(skill, instructions->get<std::string>());
        }
      }
      content = outcome->json_text();
      llm::log_telemetry(engine_.telemetry_enabled, llm::ToolTelemetry{name, args.value(), value});
    } else {
      content = "Error: " + outcome.error();
    }
    context_.add_message(llm::AssistantToolCallMessage{call_id, name, std::move(args)});
    context_.add_message(llm::ToolResultMessage{call_id, std::move(content)});
    co_return std::nullopt;
  }

  react::ReActEngine& engine_;
  llm::Context& context_;
  const LoopSink& sink_;
  std::map<std::string, std::string> loaded_skills_;
};

}  // namespace

asio::awaitable<LoopEnd> agentic_loop(llm::LlmRequest request, react::ReActEngine& engine,
                                      const llm::ToolSnapshot& snapshot, llm::Context& context, const LoopSink& sink) {
  Loop loop(engine, context, sink);
  co_return co_await loop.run(std::move(request), snapshot);
}

}  // namespace tryx::agent
