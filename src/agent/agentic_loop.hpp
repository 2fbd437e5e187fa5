// The streaming agentic loop: the reasoning-and-acting cycle over streamed LLM answers, handing every
// piece of text, reasoning and each tool call to its consumer as it arrives.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "llm/message.hpp"
#include "llm/provider.hpp"
#include "react/agent_error.hpp"
#include "react/engine.hpp"

namespace tryx::agent {

// Takes one item of the loop and answers whether the consumer wants more. Answering false ends the loop
// where it stands, before anything else happens: that is how a consumer that stops reading stops the run.
// The item lives until the answer; a sink that keeps it copies it before its first suspension.
using LoopSink = std::function<asio::awaitable<bool>(const react::LoopEvent&)>;

enum class LoopEnd {
  finished,   // the loop reached its end after Done
  failed,     // it handed an Error item to the sink and stopped
  abandoned,  // the sink answered false
};

// Runs steps until the model answers without tool calls (then Done), or a failure (one Error item); reaching the
// step limit first is the failure StepLimit. Per step: request plugins, BeforeLlmCall, rate limiter and breaker
// when the engine has rate-limit settings, one chat_stream call (no retry), the streamed items with each tool call
// handled as it arrives (plugins and hooks around it, its two messages appended), then AfterLlmCall and OnMessage.
// A tool call whose arguments are not a JSON object is not handed on and does not run: the model is told so in its
// result and may call again within the steps left. The waits for the service within a step share the engine's LLM
// time limit ("Engine timeout: LLM prediction timed out" past it); the usage the service reports after the finish
// reason is recorded in the engine as a whole call's is. A stream whose chunks held no choice fails the step with
// the reader's error, as a whole answer without one fails. The engine, snapshot and context are borrowed until the
// awaitable completes; messages appended stay in the context however the loop ends. Synchronous tools run on the
// user-code pool.
asio::awaitable<LoopEnd> agentic_loop(llm::LlmRequest request, react::ReActEngine& engine,
                                      const llm::ToolSnapshot& snapshot, llm::Context& context, const LoopSink& sink);

}  // namespace tryx::agent
