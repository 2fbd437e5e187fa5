// The shell tool: runs a command line through "sh -c" and returns its exit code and output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "react/tool.hpp"

namespace tryx::react {

// A synchronous tool with no mutable state; several commands may run at once. With a workspace root the
// commands run in that directory and are first tested against the destructive and elevated-privilege
// block lists.
class ShellTool final : public Tool {
 public:
  // Bytes of stdout and of stderr kept per command; the middle of longer output is cut with a marker.
  static constexpr std::size_t kDefaultOutputCap = 64 * 1024;

  ShellTool(std::string name, std::optional<std::string> workspace_root, std::size_t output_cap = kDefaultOutputCap)
      : name_(std::move(name)), workspace_root_(std::move(workspace_root)), output_cap_(output_cap) {}

  std::string_view name() const override { return name_; }
  std::string description() const override;
  std::string category() const override { return "system"; }
  // {"type": "object", "properties": {"command": {"type": "string", ...}}, "required": ["command"]}
  JsonValue parameters() const override;
  // {"exit_code", "stderr", "stdout", "success"}; exit_code is -1 when a signal ended the command.
  ToolResult execute(const JsonValue& args) const override;
  // As execute; a stop request kills the command's whole process group.
  ToolResult execute_stoppable(const JsonValue& args, std::stop_token stop) const override;

  const std::optional<std::string>& workspace_root() const noexcept { return workspace_root_; }

 private:
  std::string name_;
  std::optional<std::string> workspace_root_;
  std::size_t output_cap_;
};

// The command text lower-cased for the block lists (ASCII, plus the two non-ASCII letters whose
// lower-case forms hold ASCII letters).
std::string lower_for_block_lists(std::string_view text);

}  // namespace tryx::react
