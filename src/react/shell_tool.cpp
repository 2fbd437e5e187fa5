// Shell tool: block lists, "sh -c" in the workspace, capped output, exit status to JSON.
#include "react/shell_tool.hpp"

#include <array>
#include <string_view>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace tryx::react {
namespace {

constexpr std::array<std::string_view, 12> kDestructive = {
    "rm -rf", "rm -r", "rm -f", "del ", "format", "mkfs", "dd if=", "shred",
    "git push --force", "git push -f", "git reset --hard", "git clean -fd"};
constexpr std::array<std::string_view, 7> kElevated = {"sudo", "su -", "chmod 777", "chown root", "kill -9", "killall",
                                                       ":(){ :|:& };:"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string captured_text(const process::CapturedStream& stream) {
  std::string text;
  if (stream.dropped == 0) {
    append_utf8_lossy(text, stream.head + stream.tail);
    return text;
  }
  append_utf8_lossy(text, stream.head);
  text += "\n[... " + std::to_string(stream.dropped) + " bytes cut ...]\n";
  append_utf8_lossy(text, stream.tail);
  return text;
}

}  // namespace

std::string lower_for_block_lists(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN -> k
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE -> i + combining dot
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ShellTool::description() const {
  return "Execute shell commands with streaming output and exit code propagation";
}

JsonValue ShellTool::parameters() const {
  return JsonValue{{"type", "object"},
                   {"properties",
                    {{"command", {{"type", "string"}, {"description", "The shell command line to run with sh -c"}}}}},
                   {"required", JsonValue::array({"command"})}};
}

ToolResult ShellTool::execute(const JsonValue& args) const { return execute_stoppable(args, {}); }

ToolResult ShellTool::execute_stoppable(const JsonValue& args, std::stop_token stop) const {
  if (!args.is_object() || !args.contains("command") || !args["command"].is_string())
    return fail(ToolError::failed("Missing required field: command"));
  const auto& command = args["command"].get_ref<const std::string&>();

  if (workspace_root_) {
    std::string lowered = lower_for_block_lists(command);
    if (contains_any(lowered, kDestructive))
      return fail(ToolError::failed("Destructive command blocked by security policy"));
    if (contains_any(lowered, kElevated))
      return fail(ToolError::failed("Elevated privilege command blocked by security policy"));
  }

  process::SpawnOptions options;
  options.argv = {"sh", "-c", command};
  options.cwd = workspace_root_;
  options.stdin_mode = process::Stdio::null_device;
  auto run = process::run_captured(std::move(options), output_cap_, std::move(stop));
  if (!run) return fail(ToolError::failed(run.error()));
  if (run->stopped) return fail(ToolError::failed("Command cancelled"));

  return JsonValue{{"exit_code", run->status.code.value_or(-1)},
                   {"stderr", captured_text(run->err)},
                   {"stdout", captured_text(run->out)},
                   {"success", run->status.success()}};
}

}  // namespace tryx::react
