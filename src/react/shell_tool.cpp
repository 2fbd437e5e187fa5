// Shell tool: block lists, "sh -c" in the workspace, capped output, exit status to JSON.
#include "react/shell_tool.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace tryx::react {
namespace {

// Runs one command line through the shell and reports its result as JSON. With a workspace root,
// the command is first reduced to a plain form and searched for the entries of two lists; a hit
// ends the call before anything is started. The child process gets the original text, not the
// reduced one, along with a filtered environment and a cap on captured output. A command that ran
// and failed is still a value with its exit code; errors are kept for bad arguments, blocked
// commands, failed runs and cancellation.
constexpr std::array<std::string_view, 12> kDestructive = {
    "rm -rf", "rm -r", "rm -f", "del ", "format", "mkfs", "dd if=", "shred",
    "git push --force", "git push -f", "git reset --hard", "git clean -fd"};
// Entries of both lists must be written as normalise_for_block_lists leaves text: lower case,
// single spaces, no quotes or backslashes. Otherwise they can never match.
constexpr std::array<std::string_view, 7> kElevated = {"sudo", "su -", "chmod 777", "chown root", "kill -9", "killall",
                                                       ":(){ :|:& };:"};

bool is_shell_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What the words say once the shell has read its quoting: quotes dropped (their content kept as it stands),
// backslash escapes resolved, line continuations joined.
std::string unquoted(std::string_view text) {
  enum class Quote { none, single, double_ };
  Quote quote = Quote::none;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside quotes a backslash escapes whatever follows; inside double quotes it does so just
    // before the listed characters; inside single quotes it is plain text. A backslash that ends
    // the text is kept.
    const bool escapes_next =
        c == '\\' && i + 1 < text.size() &&
        (quote == Quote::none || (quote == Quote::double_ && std::string_view("\\\"$`\n").find(text[i + 1]) !=
                                                                 std::string_view::npos));
    if (escapes_next) {
      // An escaped newline vanishes altogether, so a word split over two lines is joined again.
      if (text[i + 1] != '\n') out += text[i + 1];
      ++i;
    } else if (quote == Quote::none && (c == '\'' || c == '"')) {
      quote = c == '\'' ? Quote::single : Quote::double_;
    } else if ((quote == Quote::single && c == '\'') || (quote == Quote::double_ && c == '"')) {
      quote = Quote::none;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a list entry found at `at` begins a word: the text's start, a space, a shell operator or a "/".
bool begins_a_word(std::string_view text, std::size_t at) {
  return at == 0 || std::string_view(" ;&|()<>{}!`/").find(text[at - 1]) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (auto needle : needles) {
    // The search resumes one character after a rejected hit: in "information; format" the first
    // "format" lies inside a word, and the second one still has to be found.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
      if (begins_a_word(text, at)) return true;
    }
  }
  return false;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN -> k
      out.push_back('k');
      // The loop's own increment steps over the last byte of the sequence.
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

std::string captured_text(const process::CapturedStream& stream) {
  std::string text;
  // With nothing dropped, head and tail are joined before decoding, so a character split between
  // them survives. Once bytes are missing, the two parts are decoded apart.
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

std::string normalise_for_block_lists(std::string_view text) {
  // Quoting goes first, because it can hide white space and letters from the later steps: RM "-rf"
  // x becomes RM -rf  x, then RM -rf x, then rm -rf x. A newline between commands ends as a space,
  // after which a list entry can begin.
  const std::string words = unquoted(text);
  std::string spaced;
  spaced.reserve(words.size());
  for (const char c : words) {
    if (!is_shell_space(c)) {
      spaced += c;
    } else if (spaced.empty() || spaced.back() != ' ') {
      spaced += ' ';
    }
  }
  return lower_case(spaced);
}

std::vector<std::string> ShellTool::command_environment() const {
  return process::environment_without_credentials(secrets_);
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

// An empty token never reports a stop request.
ToolResult ShellTool::execute(const JsonValue& args) const { return execute_stoppable(args, {}); }

ToolResult ShellTool::execute_stoppable(const JsonValue& args, std::stop_token stop) const {
  if (!args.is_object() || !args.contains("command") || !args["command"].is_string())
    return fail(ToolError::failed("Missing required field: command"));
  const auto& command = args["command"].get_ref<const std::string&>();

  if (workspace_root_) {
    const std::string normalised = normalise_for_block_lists(command);
    // Tested first, so "sudo rm -rf x", which matches both lists, is reported as destructive.
    if (contains_any(normalised, kDestructive))
      return fail(ToolError::failed("Destructive command blocked by security policy"));
    if (contains_any(normalised, kElevated))
      return fail(ToolError::failed("Elevated privilege command blocked by security policy"));
  }

  process::SpawnOptions options;
  options.argv = {"sh", "-c", command};
  options.environment = command_environment();
  options.cwd = workspace_root_;
  // A command that reads its input sees end of file at once instead of waiting.
  options.stdin_mode = process::Stdio::null_device;
  auto run = process::run_captured(std::move(options), output_cap_, std::move(stop));
  if (!run) return fail(ToolError::failed(run.error()));
  // Output captured before the stop is discarded.
  if (run->stopped) return fail(ToolError::failed("Command cancelled"));

  return JsonValue{{"exit_code", run->status.code.value_or(-1)},
                   {"stderr", captured_text(run->err)},
                   {"stdout", captured_text(run->out)},
                   {"success", run->status.success()}};
}

}  // namespace tryx::react
