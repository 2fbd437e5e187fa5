// The shell tool: runs a command line through "sh -c" and returns its exit code and output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "react/tool.hpp"

namespace tryx::react {

// A synchronous tool with no mutable state; several commands may run at once. With a workspace root the
// commands run in that directory and are first tested against the destructive and elevated-privilege
// block lists. The block lists guard against accidents, not against a determined model: they are no sandbox.
//
// Commands never see the agent's credentials: they run with process::environment_without_credentials, given
// the tool's secrets (the owning agent's API key).
class ShellTool final : public Tool {
 public:
  // Bytes of stdout and of stderr kept per command; the middle of longer output is cut with a marker.
  static constexpr std::size_t kDefaultOutputCap = 64 * 1024;

  ShellTool(std::string name, std::optional<std::string> workspace_root, std::size_t output_cap = kDefaultOutputCap)
      : name_(std::move(name)), workspace_root_(std::move(workspace_root)), output_cap_(output_cap) {}
  // `secrets`: values no variable of a command's environment may hold (empty ones are ignored).
  ShellTool(std::string name, std::optional<std::string> workspace_root, std::vector<std::string> secrets)
      : name_(std::move(name)),
        workspace_root_(std::move(workspace_root)),
        output_cap_(kDefaultOutputCap),
        secrets_(std::move(secrets)) {}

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

  // The environment a command runs with: the process's own, without the credentials described above.
  std::vector<std::string> command_environment() const;

 private:
  std::string name_;
  std::optional<std::string> workspace_root_;
  std::size_t output_cap_;
  std::vector<std::string> secrets_;
};

// The command text as the block lists read it: quoting taken away as the shell would (quotes, backslash
// escapes, line continuations), every run of white space made one space, and lower-cased (ASCII, plus the
// two non-ASCII letters whose lower-case forms hold ASCII letters). A list entry matches where it begins a
// word of this text: at its start, or after a space, a shell operator or a "/" (so "echo information" does
// not match "format", while "/bin/rm  -rf" and "x;rm -rf" match "rm -rf").
std::string normalise_for_block_lists(std::string_view text);

}  // namespace tryx::react
