// The reasoning-and-acting loop of one agent run.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "llm/message.hpp"
#include "llm/provider.hpp"
#include "react/engine.hpp"
#include "react/errors.hpp"

namespace tryx::react {

using RunResult = Result<std::string, ReactError>;

// Appends the task to the context, then per step: request plugins, BeforeLlmCall, the LLM call (rate limit,
// breaker, time limit, retries), response plugins, AfterLlmCall, and the response's tool calls (plugins and
// hooks around each, results appended), until a response without tool calls, whose text is the answer.
// Reaching the step limit first fails the run with StepLimit, and a response without any choice with
// Malformed (llm::kNoChoice). A tool call whose arguments are not a JSON object does not run: the model is
// told so in its result and may call again within the steps left. The caller keeps the
// engine, context and snapshot alive and untouched until the awaitable completes; everything appended stays in
// the context whether the run succeeds or fails. Synchronous tools run on the user-code pool; cancelling the
// run asks a running tool to stop.
asio::awaitable<RunResult> react_run(ReActEngine& engine, llm::LlmRequest request, llm::Context& context,
                                     const llm::ToolSnapshot& snapshot);

// Whether an LLM failure is worth another attempt: HTTP 429, 502, 503 and 504 answers, failures to reach
// the service (refused or dropped connections, time-outs) and the Timeout and RateLimited kinds. Decided on
// the error's kind and status, never on text that may hold a URL.
bool is_transient_llm_error(const llm::LlmError& error);

// The answer text of an assistant content: the text after the first "Final Answer:", trimmed, when the
// marker is there; else the content unchanged.
std::string extract_final_answer(const std::string& content);

}  // namespace tryx::react
