// Child processes on posix_spawnp and pipes: spawn with an argument list, a process group that ends with this
// process however it ends, capped capture, and the environment children get without the agent's credentials.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/process_stamp.hpp"
#include "common/result.hpp"

namespace tryx::process {

// Where one of the child's standard streams goes.
enum class Stdio { null_device, pipe, inherit };

struct SpawnOptions {
  // argv[0] is looked up through PATH.
  std::vector<std::string> argv;
  // The child's environment as "NAME=value" entries; the parent's when absent.
  std::optional<std::vector<std::string>> environment;
  // Working directory of the child; the parent's when absent.
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::null_device;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const noexcept { return code.has_value() && *code == 0; }
};

// An OS failure in the form "<strerror text> (os error N)".
std::string os_error_text(int err);

// The process's environment as "NAME=value" entries, in its own order.
std::vector<std::string> current_environment();

// Variables that hold an LLM service's key by convention, as the vendors' own SDKs read them. Children of the
// module (shell commands, MCP servers) never see them; a server that needs one is handed it on its own command
// line ("env NAME=value server ...").
inline constexpr std::array<std::string_view, 18> kCredentialVariables = {
    "OPENAI_API_KEY",        "OPENROUTER_API_KEY", "NVIDIA_API_KEY",   "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",  "GEMINI_API_KEY",     "GOOGLE_API_KEY",   "MISTRAL_API_KEY",
    "GROQ_API_KEY",          "COHERE_API_KEY",     "CO_API_KEY",       "DEEPSEEK_API_KEY",
    "XAI_API_KEY",           "TOGETHER_API_KEY",   "FIREWORKS_API_KEY", "AZURE_OPENAI_API_KEY",
    "HF_TOKEN",              "HUGGING_FACE_HUB_TOKEN"};

// The environment for a child that must not see the agent's credentials (shell commands, MCP servers): the
// process's own without kCredentialVariables and without every variable whose value holds one of `secrets`
// (empty ones are ignored; one shorter than 8 bytes only when it is the whole value, since a short one would
// also turn up inside unrelated values).
std::vector<std::string> environment_without_credentials(const std::vector<std::string>& secrets = {});

// A running child. Move-only; releasing a handle whose child was not waited for kills the child's
// group with SIGKILL and reaps it, so no child outlives its owner. Only the process that started the child acts
// on it: in a forked copy that inherited the handle, killing and waiting do nothing and releasing it only closes
// the copy's pipe ends.
//
// The child joins a process group led by a watcher of its own: "/bin/sh" reading a pipe whose write end only
// this process holds, with catchable signals ignored. Whatever ends this process (exit, os._exit, a signal,
// SIGKILL included), the pipe then reads end of input and the watcher kills the group, the child and
// everything it started that stayed in the group. A process that leaves the group (setsid) is out of reach.
// Children still running at a normal exit are killed at once by an exit handler. Once the child has been
// reaped the watcher goes, and whatever the child left running in its group is left alone.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // Pipe ends held by the parent (-1 when that stream is not piped). The handle owns them.
  int stdin_fd() const noexcept { return stdin_fd_; }
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  // Closes the parent's end of the child's stdin (the child then reads end of input).
  void close_stdin() noexcept;
  void close_stdout() noexcept;
  void close_stderr() noexcept;

  // Sends a signal to the child's process group (the watcher ignores all but SIGKILL). Does nothing once the
  // child has been reaped, and in a forked copy.
  void kill_group(int signal) noexcept;
  // Blocks until the child ends and reaps it. Fails in a forked copy, whose child it is not.
  Result<ExitStatus, std::string> wait();

 private:
  friend Result<Child, std::string> spawn(const SpawnOptions& options);
  void release() noexcept;
  // Kills and reaps the watcher alone, then closes its pipe; the group's other members are left alone.
  void end_watcher() noexcept;

  ProcessStamp started_;
  pid_t pid_ = -1;
  // The watcher, leader of the child's process group, and the write end of its pipe.
  pid_t watcher_ = -1;
  int watch_fd_ = -1;
  bool reaped_ = true;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Starts a child with its standard streams as `options` set them and no other descriptor of this process, not even
// one that other code of the process left inheritable. Fails with "cannot start '<program>'[ in '<cwd>']: <OS error
// text>" when the program cannot be started (not found included).
Result<Child, std::string> spawn(const SpawnOptions& options);

// One captured stream. Within the cap everything is in `head`; beyond it `head` keeps the first half
// of the cap, `tail` the last bytes (the other half) and `dropped` counts the bytes between them.
struct CapturedStream {
  std::string head;
  std::string tail;
  std::size_t dropped = 0;
};

struct CapturedRun {
  CapturedStream out;
  CapturedStream err;
  ExitStatus status;
  // True when the stop token fired and the child's group was killed.
  bool stopped = false;
};

// Runs a child to its end, reading stdout and stderr as data arrives so that neither pipe can stall
// it, keeping at most `cap_per_stream` bytes of each. When `stop` is requested the child's group is
// killed with SIGKILL, the pipes are closed and the child reaped.
Result<CapturedRun, std::string> run_captured(SpawnOptions options, std::size_t cap_per_stream,
                                              std::stop_token stop = {});

}  // namespace tryx::process
