// Shell tool: result object, exit codes and signals, lossy output, caps, workspace, block lists, stopping.
#include "react/shell_tool.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "common/runtime.hpp"
#include "test_support.hpp"

namespace tryx::react {
namespace {

// Runs real commands through ShellTool and checks the JSON object it returns, or the ToolError
// when it refuses, is given bad arguments or is stopped. This helper wraps a text in the argument
// object the tool expects. The tests differ mainly in how the tool is built: a workspace root sets
// the working directory and switches the block lists on, a number caps the captured output, and a
// list of secrets decides which environment variables are withheld. The cancellation test goes
// through execute_stoppable on an event loop instead of calling execute directly.
JsonValue command(std::string text) { return JsonValue{{"command", std::move(text)}}; }

TEST(ShellTool, ExitCodeOutputAndSuccess) {
  ShellTool tool("bash", std::nullopt);
  auto result = tool.execute(command("echo hello; echo oops >&2; exit 3"));
  ASSERT_TRUE(result) << result.error().display();
  // A non-zero exit is still a successful ToolResult; the failure shows only in the success field,
  // so callers must look there.
  EXPECT_EQ(result->value(), (JsonValue{{"exit_code", 3}, {"stderr", "oops\n"}, {"stdout", "hello\n"}, {"success", false}}));
  EXPECT_EQ(tool.execute(command("true"))->value().at("success"), true);
  EXPECT_EQ(tool.category(), "system");
  EXPECT_EQ(tool.description(), "Execute shell commands with streaming output and exit code propagation");
}

TEST(ShellTool, DeclaresItsCommandParameter) {
  auto schema = ShellTool("bash", std::nullopt).parameters();
  EXPECT_EQ(schema["properties"]["command"]["type"], "string");
  EXPECT_EQ(schema["required"], JsonValue::array({"command"}));
}

TEST(ShellTool, SignalGivesMinusOneAndInvalidUtf8IsReplaced) {
  ShellTool tool("bash", std::nullopt);
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit code to
  // report; -1 stands in for it.
  auto killed = tool.execute(command("kill -KILL $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->value().at("exit_code"), -1);
  EXPECT_EQ(killed->value().at("success"), false);

  auto bytes = tool.execute(command("printf 'a\\377b'"));
  ASSERT_TRUE(bytes);
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so it becomes U+FFFD, encoded as EF
  // BF BD. The literal is split before the b because b is a hex digit and would be read as part of
  // the escape.
  EXPECT_EQ(bytes->value().at("stdout"), "a\xEF\xBF\xBD" "b");
}

TEST(ShellTool, LargeOutputIsCutWithAMarker) {
  ShellTool tool("bash", std::nullopt, 100);
  auto result = tool.execute(command("head -c 100000 /dev/zero | tr '\\0' x; printf END"));
  ASSERT_TRUE(result);
  const std::string out = result->value().at("stdout");
  // The output is 100000 + 3 = 100003 bytes against a cap of 100, so 99903 are cut. Half the cap
  // is kept from each end: 50 bytes of x in front, then 47 of x and the 3 of END. The marker comes
  // on top of the cap.
  EXPECT_EQ(out, std::string(50, 'x') + "\n[... 99903 bytes cut ...]\n" + std::string(47, 'x') + "END");
}

TEST(ShellTool, MissingCommandFails) {
  ShellTool tool("bash", std::nullopt);
  // A command that is not text, an object without the field and arguments that are no object all
  // give the same error.
  for (const JsonValue& args : {JsonValue{{"command", 5}}, JsonValue::object(), JsonValue("ls")}) {
    EXPECT_EQ(tool.execute(args).error(), ToolError::failed("Missing required field: command"));
  }
}

TEST(ShellTool, WorkspaceRootIsTheWorkingDirectory) {
  auto root = std::filesystem::temp_directory_path() / "tryx-shell-workspace";
  std::filesystem::create_directories(root);
  ShellTool tool("bash", root.string());
  auto result = tool.execute(command("pwd"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value().at("stdout"), root.string() + "\n");
}

// One row of the block list table; error is the text inside ToolError::failed, without the prefix
// that display adds.
struct BlockCase {
  const char* command;
  const char* error;  // nullptr: runs
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BlockCase; without it a failing row would be printed as raw bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.command; }

class BlockLists : public ::testing::TestWithParam<BlockCase> {};

// The root is what makes the lists apply. Rows that are not refused really run in the shell, so a
// new row has to be harmless even when nothing stops it.
TEST_P(BlockLists, WithAWorkspaceRoot) {
  ShellTool tool("bash", std::filesystem::temp_directory_path().string());
  auto result = tool.execute(command(GetParam().command));
  if (GetParam().error) {
    ASSERT_FALSE(result) << GetParam().command;
    EXPECT_EQ(result.error(), ToolError::failed(GetParam().error));
  } else {
    EXPECT_TRUE(result) << result.error().display();
  }
}

constexpr const char* kDestructive = "Destructive command blocked by security policy";
constexpr const char* kElevated = "Elevated privilege command blocked by security policy";

// Entries are matched on the words the shell would read: spacing and quoting do not hide them, and an entry
// inside a longer word is no match.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockLists,
    ::testing::Values(BlockCase{"RM -RF /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"rm  -rf /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"rm\t-rf /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"r'm' \"-rf\" /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"r\\m -r\\\nf /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"echo hi;rm -rf /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"/bin/rm -rf /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"rm -fr /tmp/tryx-nothing-here", kDestructive},
                      BlockCase{"git  push   --force", kDestructive},
                      BlockCase{"git push -f origin", kDestructive},
                      BlockCase{"sudo rm -rf /x", kDestructive},  // destructive list is tested first
                      BlockCase{"echo ok | SUDO tee", kElevated},
                      BlockCase{"echo $(sudo id)", kElevated},
                      BlockCase{":(){ :|:& };:", kElevated},
                      BlockCase{"\xE2\x84\xAAILL -9 1", kElevated},  // Kelvin sign lower-cases to k
                      BlockCase{"echo information", nullptr},
                      BlockCase{"echo reformatted pseudocode", nullptr},
                      BlockCase{"echo fine", nullptr}));

// The counterpart of the table above: with no root given, the command goes to the shell without
// being matched against the lists.
TEST(ShellTool, WithoutWorkspaceRootNothingIsBlocked) {
  ShellTool tool("bash", std::nullopt);
  auto result = tool.execute(command("echo format"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value().at("stdout"), "format\n");
}

TEST(ShellTool, CommandsRunWithoutTheAgentsCredentials) {
  // The LLM vendors' key variables, as their SDKs read them.
  const char* const credentials[] = {
      "OPENAI_API_KEY",  "OPENROUTER_API_KEY", "NVIDIA_API_KEY",    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
      "GEMINI_API_KEY",  "GOOGLE_API_KEY",     "MISTRAL_API_KEY",   "GROQ_API_KEY",      "COHERE_API_KEY",
      "CO_API_KEY",      "DEEPSEEK_API_KEY",   "XAI_API_KEY",       "TOGETHER_API_KEY",  "FIREWORKS_API_KEY",
      "AZURE_OPENAI_API_KEY", "HF_TOKEN",      "HUGGING_FACE_HUB_TOKEN"};
  const std::pair<const char*, const char*> others[] = {
      {"TRYX_TEST_KEY_COPY", "sk-agent-secret-1234"}, {"TRYX_TEST_HEADER", "Bearer sk-agent-secret-1234"},
      {"TRYX_TEST_SHORT", "ab"},                       {"TRYX_TEST_HOLDS_SHORT", "xaby"},
      {"TRYX_TEST_PLAIN", "kept"}};
  // The variables are set in the test process itself because the command inherits its environment
  // from there.
  for (const char* name : credentials) ::setenv(name, "vendor-key", 1);
  for (const auto& [name, value] : others) ::setenv(name, value, 1);
  ShellTool tool("bash", std::nullopt, std::vector<std::string>{"sk-agent-secret-1234", "ab", ""});
  auto result = tool.execute(command("env"));
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests.
  for (const char* name : credentials) ::unsetenv(name);
  for (const auto& [name, value] : others) ::unsetenv(name);
  ASSERT_TRUE(result) << result.error().display();
  const std::string out = result->value().at("stdout").get<std::string>();
  // The leading newline ties the search to the start of a line; without it OPENAI_API_KEY= would
  // also be found inside AZURE_OPENAI_API_KEY=.
  for (const char* name : credentials) EXPECT_EQ(out.find("\n" + std::string(name) + "="), std::string::npos) << name;
  EXPECT_EQ(out.find("vendor-key"), std::string::npos);
  // The long secret is withheld both as a whole value and inside a longer one, as in the Bearer
  // header. The two-letter secret is withheld where it is the entire value.
  for (const char* gone : {"sk-agent-secret", "TRYX_TEST_SHORT="}) EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  // A short secret is withheld only as a whole value; everything else is passed on.
  EXPECT_NE(out.find("TRYX_TEST_HOLDS_SHORT=xaby\n"), std::string::npos);
  EXPECT_NE(out.find("TRYX_TEST_PLAIN=kept\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
}

TEST(ShellTool, CancellingTheAwaitingRunKillsTheProcessGroup) {
  // A cancelled run stops the command and the background child it started.
  auto tool = std::make_shared<ShellTool>("bash", std::nullopt);
  auto marker = std::filesystem::temp_directory_path() / "tryx-shell-cancel-marker";
  // A marker left by an earlier run would make the last check fail.
  std::filesystem::remove(marker);
  // The background child creates the marker after 1 s while the foreground sleep keeps the shell
  // busy for 30 s, so both must be killed for the test to pass.
  const std::string script = "(sleep 1; touch " + marker.string() + ") & sleep 30";

  asio::io_context context(1);
  asio::cancellation_signal cancel;
  std::optional<ToolResult> outcome;
  auto started = std::chrono::steady_clock::now();
  // The coroutine captures locals by reference, which holds because context.run() returns before
  // they go out of scope. Binding the slot is what lets the signal reach the coroutine.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The tool and the script are captured by value, so the job owns what it uses wherever it
        // runs.
        std::function<ToolResult(std::stop_token)> job = [tool, script](std::stop_token stop) {
          return tool->execute_stoppable(command(script), std::move(stop));
        };
        auto result = co_await run_user_code_stoppable(std::move(job));
        outcome.emplace(std::move(result));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer timer(context, std::chrono::milliseconds(200));
  // The signal is emitted on the context's only thread, the one the coroutine uses too. This needs
  // the job to run elsewhere: if it blocked the context, the timer could not fire until the 30 s
  // sleep ended.
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  context.run();

  // Far below the 30 s of the foreground sleep, so the command was cut short and did not finish by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value());
  // The cancelled coroutine still resumes and delivers an outcome, an error in place of the
  // command's result.
  EXPECT_EQ(outcome->error(), ToolError::failed("Command cancelled"));
  // The cancel comes at about 0.2 s and the child would write at 1 s; waiting another 1.5 s gives
  // a surviving child time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tryx::react
