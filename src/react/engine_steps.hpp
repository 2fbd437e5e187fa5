// Steps that both engine loops (the whole run and the streamed agentic loop) take the same way: hook
// contexts and their stop decisions, admission through the rate limiter and breaker, tool execution.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "react/engine.hpp"
#include "react/errors.hpp"
#include "react/hooks.hpp"

namespace tryx::react {

// A fresh hook context with the agent id and one or two data pairs; the engine forms take the engine's agent id.
HookContext hook_context(std::string agent_id, const char* key, std::string value);
HookContext hook_context(std::string agent_id, const char* key1, std::string value1, const char* key2,
                         std::string value2);
HookContext hook_context(const ReActEngine& engine, const char* key, std::string value);
HookContext hook_context(const ReActEngine& engine, const char* key1, std::string value1, const char* key2,
                         std::string value2);

// Empty to go on; for Abort the HookAbort failure with `abort_text`, for Error(m) HookAbort m.
std::optional<ReactError> stop_for(const HookDecision& decision, const char* abort_text);

// Up to three tries of the rate limiter (waiting for the oldest admission to leave the window, else
// 500 ms and 1 s, with the "[RateLimiter] Waiting ..." line), then the breaker. Empty when admitted.
asio::awaitable<std::optional<ReactError>> admit_llm_call(const ReActEngine& engine);

// Records an admitted LLM call's outcome in the breaker (with rate-limit settings only): `failure` is null for
// a success. A request that was never sent tells nothing about the service and is not recorded.
void record_llm_outcome(const ReActEngine& engine, const llm::LlmError* failure);

// Runs an engine tool: a synchronous one on the user-code pool (a cancelled caller asks it to stop), an
// asynchronous one awaited on the caller's executor. An exception from either becomes Failed with its text.
asio::awaitable<Result<JsonValue, ToolError>> execute_engine_tool(const EngineTool& entry, const JsonValue& args);

// The request plugins (skipped without plugins): an answer's six fields replace the request's; a declined
// chain leaves the request as it was. The request is borrowed until the awaitable completes.
asio::awaitable<void> run_request_plugins(const ReActEngine& engine, llm::LlmRequest& request);

// The tool-call plugins (skipped without plugins): an answer's arguments replace the call's; a declined chain
// keeps them. The arguments are borrowed until the awaitable completes. Also for tool calls outside a run.
asio::awaitable<void> run_tool_call_plugins(const PluginRegistry& plugins, const std::string& name, JsonValue& args);

using ToolOutcome = Result<JsonValue, ReactError>;

// The result plugins on a tool's outcome (skipped without plugins): a value is shown as success with the
// result, a failure as its display text; an answer with success gives its result, without success the
// failure ToolError with its error (or "Plugin error"); a declined chain keeps the outcome.
asio::awaitable<ToolOutcome> run_tool_result_plugins(const ReActEngine& engine, ToolOutcome outcome);

// The arguments text of a model's tool call as JSON; absent or unparsable text gives an empty object.
JsonValue parse_tool_arguments(const std::optional<std::string>& text);

// The "name" member of load_skill arguments when it is a string, else the empty text.
std::string requested_skill(const JsonValue& args);

}  // namespace tryx::react
