// An agent's tools by name (synchronous and asynchronous), their argument schemas, the argument check and
// executing a tool by name from synchronous code.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"
#include "common/result.hpp"
#include "react/tool.hpp"

namespace tryx::react {

class ToolExecError {
 public:
  enum class Kind { NotFound, SchemaMismatch, ExecutionFailed, Timeout };

  static ToolExecError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ToolExecError schema_mismatch(std::string text) { return {Kind::SchemaMismatch, std::move(text)}; }
  static ToolExecError execution_failed(std::string text) { return {Kind::ExecutionFailed, std::move(text)}; }
  static ToolExecError timeout() { return {Kind::Timeout, {}}; }
  // Any engine-side failure (registration) becomes ExecutionFailed with its display text.
  static ToolExecError from_tool_error(const ToolError& error) { return execution_failed(error.display()); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  // "Tool not found: x", "Schema mismatch: x", "Execution failed: x", "Tool execution timed out".
  std::string display() const;
  // NotFound -> NotFound, SchemaMismatch -> InvalidInput, ExecutionFailed -> Failed, Timeout -> Failed("timeout").
  ToolError to_tool_error() const;

 private:
  ToolExecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Held by a shared handle that an agent and its per-call copies share; registration copies it first when
// anyone else holds it (make_mut). Tool maps change only through registration on an unshared registry;
// the schema cache is the one part written through a shared registry and guards itself.
class ToolRegistry {
 public:
  using SyncMap = std::unordered_map<std::string, std::shared_ptr<Tool>>;
  using AsyncMap = std::unordered_map<std::string, std::shared_ptr<AsyncTool>>;

  ToolRegistry() = default;
  // Copies both tool maps (new references to the same tools); the schema cache starts empty.
  ToolRegistry(const ToolRegistry& other);
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Mutable access to a registry no one else holds: in place when the handle is the only one, otherwise
  // the handle is pointed at a copy (the other holders keep the old registry).
  static ToolRegistry& make_mut(std::shared_ptr<ToolRegistry>& handle);

  // Fails with Failed "duplicate tool: <name>" and changes nothing when the name is taken.
  Result<void, ToolError> insert(std::shared_ptr<Tool> tool);
  // The same for asynchronous tools ("duplicate async tool: <name>").
  Result<void, ToolError> insert_async(std::shared_ptr<AsyncTool> tool);

  const SyncMap& sync_tools() const noexcept { return sync_tools_; }
  const AsyncMap& async_tools() const noexcept { return async_tools_; }

  // The cached schema for a name, or the tool's parameters stored under it on a miss.
  JsonValue schema_for(const std::string& name, const Tool& tool) const;
  bool has_cached_schema(const std::string& name) const;

 private:
  SyncMap sync_tools_;
  AsyncMap async_tools_;
  mutable std::mutex schema_mutex_;
  mutable std::unordered_map<std::string, JsonValue> schema_cache_;
};

// The tool that execute_tool_blocking runs for `name`: an asynchronous one (exact name first, else the first
// whose name ends with `name`), else the synchronous one of exactly that name; neither when none matches.
struct ResolvedTool {
  std::shared_ptr<Tool> sync;
  std::shared_ptr<AsyncTool> async;

  explicit operator bool() const noexcept { return sync || async; }
  std::string_view name() const { return async ? async->name() : sync->name(); }
  std::string category() const { return async ? async->category() : sync->category(); }
};
ResolvedTool resolve_tool(const ToolRegistry& registry, std::string_view name);

// Runs a registered tool by name and blocks the calling thread until it is done. An asynchronous tool
// (exact name first, else the first whose name ends with `name`) runs on a private single-threaded runtime on
// the calling thread; a synchronous tool (exact name only) has its arguments checked against its
// schema and runs on the calling thread. Call it from a thread that may block (the user-code pool, via
// tryx::run_user_code), never from a runtime worker.
ToolResult execute_tool_blocking(const ToolRegistry& registry, std::string_view name, const ToolArguments& args);

// The argument check: "required" and "properties" (with nested objects and array items) of a JSON Schema.
Result<void, ToolExecError> validate_args(const JsonValue& schema, const JsonValue& args);
Result<void, ToolExecError> check_field_type(const std::string& field, const JsonValue& field_schema,
                                             const JsonValue& value);

}  // namespace tryx::react
