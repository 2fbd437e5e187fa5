// The two tool interfaces (synchronous Tool, asynchronous AsyncTool), what a tool returns, and the adapters that
// carry a registry tool into an engine.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/written_json.hpp"
#include "react/errors.hpp"

namespace tryx::react {

// What a tool gives back: its value, and, for a tool that writes its result as JSON text (a Python tool), that
// text, which is what the model and the hooks are shown, exactly as written.
using ToolOutput = WrittenJson;

// The arguments of a tool call: the value, and the text the model (or a peer) wrote them as, when they came as
// text. A tool that hands them on (to Python, to a peer) passes the text, which keeps every number as written.
using ToolArguments = WrittenJson;

// A tool's outcome. A plain JSON value converts into it, so that most tools simply return their value.
class ToolResult : public Result<ToolOutput, ToolError> {
 public:
  using Result::Result;
  ToolResult(Result<ToolOutput, ToolError> result) : Result(std::move(result)) {}  // NOLINT: the same outcome
  ToolResult(JsonValue value) : Result(ToolOutput(std::move(value))) {}  // NOLINT: a plain value, as said above
};

// What `definition` returns; nothing in the system reads it beyond the caller.
struct ToolDescriptor {
  std::string type = "function";
  std::string name;
  std::string description;

  static ToolDescriptor make(std::string name, std::string description) {
    return ToolDescriptor{"function", std::move(name), std::move(description)};
  }
};

// A tool whose execute returns its result at once. Shared by many runs and threads: implementations are
// safe to call concurrently. The engine runs execute on the user-code pool, never on a runtime worker.
class Tool {
 public:
  virtual ~Tool() = default;

  // The key the registry and the engine keep the tool under; the same text every time.
  virtual std::string_view name() const = 0;
  virtual std::string description() const = 0;
  virtual std::string category() const { return "builtin"; }
  virtual ToolResult execute(const JsonValue& args) const = 0;
  // The same call for callers that may give up on it: a tool that can stop early (the shell tool kills its
  // command) watches the token; the default ignores it.
  virtual ToolResult execute_stoppable(const JsonValue& args, std::stop_token stop) const { return execute(args); }
  // The call as a run or a peer makes it, with the arguments' text: a tool that hands its arguments on
  // overrides it to pass the text; the default runs execute_stoppable on the value.
  virtual ToolResult execute_written(const ToolArguments& args, std::stop_token stop) const {
    return execute_stoppable(args.value(), std::move(stop));
  }
  // JSON Schema of the arguments, shown to the model and checked by execute_tool_blocking.
  virtual JsonValue parameters() const { return JsonValue::object(); }
  // The schema as the model is offered it: a tool whose schema was read from text (an MCP server's) keeps that
  // text's numbers; the default is parameters().
  virtual WrittenJson written_parameters() const { return parameters(); }
  virtual ToolDescriptor definition() const { return ToolDescriptor::make(std::string(name()), description()); }
  virtual bool is_skill_tool() const { return false; }
};

// A tool whose execute is awaited. The awaitable borrows the tool and the arguments until it completes.
class AsyncTool {
 public:
  virtual ~AsyncTool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string description() const = 0;
  virtual std::string category() const { return "builtin"; }
  virtual asio::awaitable<ToolResult> execute(const JsonValue& args) const = 0;
  // The call as a run or a peer makes it, with the arguments' text: a tool that hands its arguments on
  // overrides it to pass the text; the default awaits execute on the value.
  virtual asio::awaitable<ToolResult> execute_written(const ToolArguments& args) const;
  virtual JsonValue parameters() const { return JsonValue::object(); }
  virtual ToolDescriptor definition() const { return ToolDescriptor::make(std::string(name()), description()); }
  virtual bool is_skill_tool() const { return false; }
  virtual bool supports_streaming() const { return false; }
  // Nothing calls it; the default fails with "Streaming not supported".
  virtual asio::awaitable<ToolResult> execute_stream() const;
};

// Carries a registry Tool into an engine: same name, description, parameters and skill flag, category
// "builtin", every failure flattened to ToolError::Failed with the failure's display text.
class SyncToolAdapter final : public Tool {
 public:
  explicit SyncToolAdapter(std::shared_ptr<Tool> tool) : tool_(std::move(tool)) {}

  std::string_view name() const override { return tool_->name(); }
  std::string description() const override { return tool_->description(); }
  ToolResult execute(const JsonValue& args) const override;
  ToolResult execute_stoppable(const JsonValue& args, std::stop_token stop) const override;
  ToolResult execute_written(const ToolArguments& args, std::stop_token stop) const override;
  JsonValue parameters() const override { return tool_->parameters(); }
  WrittenJson written_parameters() const override { return tool_->written_parameters(); }
  bool is_skill_tool() const override { return tool_->is_skill_tool(); }

  const std::shared_ptr<Tool>& wrapped() const noexcept { return tool_; }

 private:
  std::shared_ptr<Tool> tool_;
};

// Carries a registry AsyncTool into an engine: category "async", no streaming, failures flattened as above.
class AsyncToolAdapter final : public AsyncTool {
 public:
  explicit AsyncToolAdapter(std::shared_ptr<AsyncTool> tool) : tool_(std::move(tool)) {}

  std::string_view name() const override { return tool_->name(); }
  std::string description() const override { return tool_->description(); }
  std::string category() const override { return "async"; }
  asio::awaitable<ToolResult> execute(const JsonValue& args) const override;
  asio::awaitable<ToolResult> execute_written(const ToolArguments& args) const override;
  JsonValue parameters() const override { return tool_->parameters(); }
  ToolDescriptor definition() const override { return tool_->definition(); }
  bool is_skill_tool() const override { return tool_->is_skill_tool(); }

  const std::shared_ptr<AsyncTool>& wrapped() const noexcept { return tool_; }

 private:
  std::shared_ptr<AsyncTool> tool_;
};

}  // namespace tryx::react
