// Steps that both engine loops (the whole run and the streamed agentic loop) take the same way: hook
// contexts and their stop decisions, admission through the rate limiter and breaker, tool execution, and the
// sequence of one tool call, which calls over the bus take too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "llm/message.hpp"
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
// 500 ms and 1 s, with the "[RateLimiter] Waiting ..." line, and before the limiter's very first wait one
// info line naming the limit and the settings that raise it), then the breaker. Empty when admitted.
asio::awaitable<std::optional<ReactError>> admit_llm_call(const ReActEngine& engine);

// Records an admitted LLM call's outcome in the breaker (with rate-limit settings only): `failure` is null for
// a success. A request that was never sent tells nothing about the service and is not recorded.
void record_llm_outcome(const ReActEngine& engine, const llm::LlmError* failure);

// Runs an engine tool: a synchronous one on the user-code pool (a cancelled caller asks it to stop), an
// asynchronous one awaited on the caller's executor. An exception from either becomes Failed with its text.
asio::awaitable<ToolResult> execute_engine_tool(const EngineTool& entry, const ToolArguments& args);

// The request plugins (skipped without plugins): an answer's six fields replace the request's; a declined
// chain leaves the request as it was. The request is borrowed until the awaitable completes.
asio::awaitable<void> run_request_plugins(const ReActEngine& engine, llm::LlmRequest& request);

// What a tool call came to: the tool's output, or its failure as the model (or the peer) is told it.
using ToolCallOutcome = Result<ToolOutput, std::string>;
// Runs the tool of a call with the arguments the plugins left.
using ToolCallExecute = std::function<asio::awaitable<ToolCallOutcome>(const ToolArguments& args)>;

// The tool-call plugins alone (skipped without plugins): an answer's arguments replace `args`; a declined
// chain keeps them. The registry, `name` and `args` are borrowed until the awaitable completes.
asio::awaitable<void> run_tool_call_plugins(const PluginRegistry& plugins, const std::string& name,
                                           ToolArguments& args);

// One tool call, the same in the engine loop, the streamed loop and a call over the bus: the tool-call plugins
// (an answer's arguments replace `args`; a declined chain keeps them), the BeforeToolCall hooks, `execute`, the
// result plugins and the AfterToolCall hooks (whose context shows the outcome as the tool gave it). The result
// plugins see a value as success with the result and a failure as its text; an answer with success gives its
// result, one without it the failure `plugin_failure_prefix` + its error (or "Plugin error"); a declined chain
// keeps the outcome. Plugins are skipped when there are none. Completes with the outcome the result plugins
// left, or with a hook's stop. `parties`, `args` and `execute` are borrowed until the awaitable completes.
asio::awaitable<Result<ToolCallOutcome, ReactError>> run_tool_call(const AgentHooks& parties, const std::string& name,
                                                                   ToolArguments& args, const ToolCallExecute& execute,
                                                                   std::string_view plugin_failure_prefix);

// run_tool_call after its tool-call plugins, for a caller that ran them itself (to show what will run).
asio::awaitable<Result<ToolCallOutcome, ReactError>> run_plugged_tool_call(const AgentHooks& parties,
                                                                           const std::string& name,
                                                                           const ToolArguments& args,
                                                                           const ToolCallExecute& execute,
                                                                           std::string_view plugin_failure_prefix);

// The engine's tool `name` run for a tool call of a run, counted in the engine's tool calls. A tool the map
// lacks fails as NotFound; a failure reads as a ToolError ReactError of the tool error's debug form.
asio::awaitable<ToolCallOutcome> execute_engine_call(ReActEngine& engine, const std::string& name,
                                                     const ToolArguments& args);

// What a run's result plugins put before a failure they report.
inline constexpr std::string_view kRunPluginFailurePrefix = "Tool error: ";

// The arguments text of a model's tool call read, once, as a JSON object, the text kept as written (numbers
// beyond 64 bits or a double's range included: the value holds them as a double or an infinity, as json.loads
// reads them) with its compact text for every later reader. The empty (or blank) text and null are an empty
// object, as services send for a tool without parameters; any other text must be one JSON object that Python
// can read. The failure says what the text is instead: "not valid JSON (<reader's message> at line L column
// C)", "a JSON array, not an object" (number, string, boolean) or "JSON holding an integer of N digits, beyond
// Python's limit of 4300 digits".
Result<ToolArguments, std::string> read_tool_arguments(std::string text);

// A tool call whose arguments are not a JSON object, in either loop: the tool does not run and no plugin or
// hook sees the call. The conversation gets the call, with an empty object for arguments (a text that is not
// JSON would make the next request invalid for services that read it back), and a result telling the model
// why its call failed (`reason`, from read_tool_arguments), so that it can call again.
void append_unreadable_call(llm::Context& context, const std::string& id, const std::string& name,
                            const std::string& reason);

// The "name" member of load_skill arguments when it is a string, else the empty text.
std::string requested_skill(const JsonValue& args);

}  // namespace tryx::react
