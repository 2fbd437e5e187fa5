// Child processes: exit status and signals, pipes, capped capture, stopping a process group.
#include "common/process.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

namespace tryx::process {
namespace {

SpawnOptions argv(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = std::move(args);
  return options;
}

SpawnOptions sh(std::string command) { return argv({"sh", "-c", std::move(command)}); }

TEST(Process, ExitCodeAndBothStreams) {
  auto run = run_captured(sh("printf out; printf err >&2; exit 3"), 1024);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.head, "out");
  EXPECT_EQ(run->err.head, "err");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
  EXPECT_FALSE(run->stopped);
}

TEST(Process, SignalEndsChild) {
  auto run = run_captured(sh("kill -TERM $$"), 1024);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->status.code.has_value());
  EXPECT_EQ(run->status.signal, SIGTERM);
}

TEST(Process, StdinIsNullDeviceAndCwdIsApplied) {
  auto options = sh("cat; pwd");
  options.cwd = "/tmp";
  auto run = run_captured(options, 1024);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.head, "/tmp\n");
}

TEST(Process, StartFailureNamesTheProgramAndTheDirectory) {
  // The OS error alone reads the same whether the program or the working directory is missing.
  EXPECT_EQ(run_captured(argv({"no-such-program-tryx", "-x"}), 1024).error(),
            "cannot start 'no-such-program-tryx': No such file or directory (os error 2)");
  auto options = sh("true");
  options.cwd = "/no/such/dir-tryx";
  EXPECT_EQ(run_captured(options, 1024).error(),
            "cannot start 'sh' in '/no/such/dir-tryx': No such file or directory (os error 2)");
}

TEST(Process, LargeOutputOnBothStreamsIsCappedWithoutStalling) {
  // Far more than a pipe buffer on each stream: a reader that drained only one pipe would hang.
  auto run = run_captured(sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2; "
                             "printf END"),
                          1000);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.head, std::string(500, 'a'));
  EXPECT_EQ(run->out.tail, std::string(497, 'a') + "END");
  EXPECT_EQ(run->out.dropped, 3000003u - 1000u);
  EXPECT_EQ(run->err.head.size() + run->err.tail.size(), 1000u);
  EXPECT_EQ(run->err.dropped, 2000000u - 1000u);
}

TEST(Process, StopKillsTheWholeGroup) {
  // The background grandchild holds the pipes open; only killing the group ends the run.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh("sleep 30 & sleep 30; echo never"), 1024, stop.get_token());
  stopper.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->stopped);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Process, ReleasingARunningChildKillsIt) {
  pid_t pid = -1;
  {
    auto child = spawn(sh("sleep 30"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // Reaped by the handle: the pid no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, AForkedCopyLeavesTheParentsChildrenRunning) {
  // Children still running at exit are killed by an exit handler, and a released handle kills its child, but only
  // in the process that spawned them: the copy's kill, wait and release of its inherited handle do nothing.
  auto child = spawn(sh("sleep 30"));
  ASSERT_TRUE(child) << child.error();
  const pid_t copy = ::fork();
  if (copy == 0) {
    child->kill_group(SIGKILL);
    const bool waited = static_cast<bool>(child->wait());
    { Child released = std::move(*child); }
    std::exit(waited ? 1 : 0);  // runs the exit handlers in the forked copy
  }
  ASSERT_GT(copy, 0);
  int copy_status = 0;
  ASSERT_EQ(::waitpid(copy, &copy_status, 0), copy);
  EXPECT_TRUE(WIFEXITED(copy_status) && WEXITSTATUS(copy_status) == 0) << copy_status;
  // Had the copy's exit killed the child, SIGKILL would already be pending and would end it first.
  child->kill_group(SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGTERM);
}

// Reads from `fd` until end of input (true) or until nothing has come for a long while (false).
bool reads_to_end(int fd) {
  char buffer[64];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

TEST(Process, TheGroupEndsWhenTheSpawningProcessIsKilled) {
  // Every process that holds the pipe's write end goes: the spawning copy, the child and its background job (which
  // get it as their standard error, the one way a child of the module inherits a descriptor).
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    auto options = sh("sleep 300 & echo ready >&2; wait");
    options.stderr_mode = Stdio::inherit;
    auto child = spawn(options);
    if (!child) std::_Exit(1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  ASSERT_GT(copy, 0);
  char ready[6] = {};
  EXPECT_EQ(::read(ends[0], ready, sizeof ready), 6);
  ::kill(copy, SIGKILL);
  int copy_status = 0;
  ASSERT_EQ(::waitpid(copy, &copy_status, 0), copy);
  EXPECT_TRUE(reads_to_end(ends[0]));
  ::close(ends[0]);
}

TEST(Process, AChildGetsNoDescriptorButItsStandardStreams) {
  // A descriptor left inheritable, as a program may leave one for children of its own.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto run = run_captured(sh("echo reached >&" + std::to_string(ends[1])), 1024);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->status.code, 0);
  EXPECT_NE(run->err.head.find("Bad file descriptor"), std::string::npos) << run->err.head;
}

TEST(Process, EnvironmentIsTheParentsUnlessGiven) {
  ::setenv("TRYX_PROCESS_TEST", "inherited", 1);
  auto inherited = run_captured(sh("printf \"$TRYX_PROCESS_TEST\""), 1024);
  auto options = sh("printf \"${TRYX_PROCESS_TEST-unset} $ONLY\"");
  options.environment = std::vector<std::string>{"ONLY=given", "PATH=/usr/bin:/bin"};
  auto given = run_captured(options, 1024);
  ::unsetenv("TRYX_PROCESS_TEST");
  ASSERT_TRUE(inherited && given);
  EXPECT_EQ(inherited->out.head, "inherited");
  EXPECT_EQ(given->out.head, "unset given");
}

}  // namespace
}  // namespace tryx::process
