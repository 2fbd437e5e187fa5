// Shared pieces of the streaming tests: a provider that plays scripted streamed answers, a tool, a driver.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "llm/provider.hpp"
#include "react/engine.hpp"

namespace tryx::agent::testing {

// Answers the n-th chat_stream call with the n-th script; past the end, with an empty stream. Records the
// conversation and the tool names of every call.
class ScriptedProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<std::vector<llm::LlmStreamItem>> scripts) : scripts_(std::move(scripts)) {}

  asio::awaitable<llm::ChatResult> chat(llm::LlmRequest, const std::vector<llm::LlmMessage>&,
                                        const llm::ToolSnapshot&) override {
    co_return fail(llm::LlmError::other("not scripted"));
  }
  asio::awaitable<llm::ChatStreamResult> chat_stream(llm::LlmRequest, const std::vector<llm::LlmMessage>& conversation,
                                                     const llm::ToolSnapshot& snapshot) override {
    std::vector<llm::LlmStreamItem> items;
    {
      std::lock_guard lock(mutex_);
      conversations_.push_back(conversation);
      std::vector<std::string> names;
      for (const auto& tool : snapshot.tools) names.push_back(tool.name);
      offered_.push_back(std::move(names));
      if (next_ < scripts_.size()) items = scripts_[next_];
      ++next_;
    }
    if (!items.empty() && !items.front() && items.size() == 1 && fail_open_) co_return fail(items.front().error());
    co_return llm::LlmStream::from_items(std::move(items), usage_);
  }
  std::string name() const override { return "scripted"; }

  // The token usage every stream reports once it has ended.
  void report_usage(llm::Usage usage) { usage_ = usage; }
  // Makes a script made of one error item fail the call itself rather than stream the error.
  void fail_open() { fail_open_ = true; }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return next_;
  }
  std::vector<std::vector<llm::LlmMessage>> conversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
  }
  std::vector<std::vector<std::string>> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<llm::LlmStreamItem>> scripts_;
  std::vector<std::vector<llm::LlmMessage>> conversations_;
  std::vector<std::vector<std::string>> offered_;
  std::size_t next_ = 0;
  bool fail_open_ = false;
  std::optional<llm::Usage> usage_;
};

inline llm::LlmStreamItem text(std::string piece) { return llm::LlmStreamEvent{llm::TextEvent{std::move(piece)}}; }
inline llm::LlmStreamItem reasoning(std::string piece) {
  return llm::LlmStreamEvent{llm::ReasoningEvent{std::move(piece)}};
}
inline llm::LlmStreamItem tool_call(std::optional<std::string> id, std::string name, JsonValue args) {
  return llm::LlmStreamEvent{llm::ToolCallEvent{std::move(id), std::move(name), to_json_text(args)}};
}
inline llm::LlmStreamItem finish() { return llm::LlmStreamEvent{llm::FinishEvent{}}; }
inline llm::LlmStreamItem error_item(std::string text) { return fail(llm::LlmError::other(std::move(text))); }

// A synchronous tool that answers {"echo": <arguments>} and counts its calls.
inline std::shared_ptr<react::FunctionTool> echo_tool(std::shared_ptr<std::atomic<int>> calls) {
  return std::make_shared<react::FunctionTool>(
      "echo", "Echoes its arguments", "builtin", JsonValue::object(),
      [calls](const JsonValue& args) -> react::ToolResult {
        calls->fetch_add(1);
        JsonValue out = JsonValue::object();
        out["echo"] = args;
        return out;
      },
      false);
}

// Runs the coroutine to its end on a private io_context and returns its value.
template <class T>
T run_to_end(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr escaped;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
    escaped = error;
    if (!error) out.emplace(std::move(value));
  });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*out);
}

}  // namespace tryx::agent::testing
