// Child processes: posix_spawnp with pipes, process groups and capped capture.
#include "common/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <utility>

extern char** environ;

namespace tryx::process {
namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Every child spawned by this process and not yet reaped, with whether it leads a group of its own: what the
// exit handler kills. A child leaves the table before it is reaped (never after), so its number cannot have
// been given to an unrelated process while it is still listed.
struct LiveChildren {
  std::mutex mutex;
  std::map<pid_t, bool> own_group;
  // The process the table belongs to: a forked copy of this process inherits the table, not the children.
  pid_t owner = 0;
};

// Never destroyed: the exit handler and threads that outlive static destruction may still use it.
LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren;
  return *live;
}

void end_live_children() noexcept {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  if (live.owner != ::getpid()) return;
  for (const auto& [pid, group] : live.own_group) ::kill(group ? -pid : pid, SIGKILL);
}

void track_child(pid_t pid, bool own_group) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // A fork while another thread holds the table's lock must not leave the copy's lock held forever.
    ::pthread_atfork([] { live_children().mutex.lock(); }, [] { live_children().mutex.unlock(); },
                     [] { live_children().mutex.unlock(); });
    std::atexit(end_live_children);
  });
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  if (live.owner != ::getpid()) {
    live.own_group.clear();
    live.owner = ::getpid();
  }
  live.own_group[pid] = own_group;
}

// Blocks (when `block`) until the child has ended, then takes it off the table and reaps it. Returns the
// waitpid result: the pid once reaped, 0 while it runs (only when not blocking), -1 with errno on failure.
pid_t reap(pid_t pid, int& status, bool block) {
  siginfo_t info{};
  int waited = 0;
  // Waiting without reaping first keeps the number the child's until it is off the table.
  while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) != 0 &&
         errno == EINTR) {
  }
  if (waited == 0 && info.si_pid == 0) return 0;
  const int wait_error = errno;
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  live.own_group.erase(pid);
  if (waited != 0) {
    // Reaped elsewhere or never ours: it is off the table all the same.
    errno = wait_error;
    return -1;
  }
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Pipe ends and spawn attributes that are released on every road out of spawn().
struct SpawnScratch {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;

  ~SpawnScratch() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

int make_pipe(std::array<int, 2>& ends) {
#if defined(__linux__)
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return errno;
#else
  if (::pipe(ends.data()) != 0) return errno;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
  return 0;
}

// Sets up one standard stream of the child; `child_end` is the pipe end the child keeps.
int plan_stream(posix_spawn_file_actions_t* actions, Stdio mode, int target, std::array<int, 2>& ends,
                bool child_reads) {
  switch (mode) {
    case Stdio::inherit:
      return 0;
    case Stdio::null_device:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe: {
      if (int err = make_pipe(ends)) return err;
      return posix_spawn_file_actions_adddup2(actions, child_reads ? ends[0] : ends[1], target);
    }
  }
  return 0;
}

// Keeps the first half of the cap in head and the latest bytes in tail; counts what falls between.
void keep_capped(CapturedStream& stream, std::size_t cap, const char* data, std::size_t size) {
  const std::size_t head_cap = cap - cap / 2;
  const std::size_t tail_cap = cap / 2;
  if (stream.tail.empty() && stream.dropped == 0) {
    if (stream.head.size() + size <= cap) {
      stream.head.append(data, size);
      return;
    }
    // First overflow: head keeps its half, the bytes after it start the tail.
    if (stream.head.size() > head_cap) {
      stream.tail.assign(stream.head, head_cap);
      stream.head.resize(head_cap);
    }
  }
  std::size_t room = head_cap > stream.head.size() ? head_cap - stream.head.size() : 0;
  std::size_t to_head = std::min(size, room);
  stream.head.append(data, to_head);
  stream.tail.append(data + to_head, size - to_head);
  if (stream.tail.size() > tail_cap) {
    std::size_t excess = stream.tail.size() - tail_cap;
    stream.dropped += excess;
    stream.tail.erase(0, excess);
  }
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    reaped_ = std::exchange(other.reaped_, true);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (!reaped_ && pid_ > 0) {
    kill_group(SIGKILL);
    int status = 0;
    reap(pid_, status, true);
    reaped_ = true;
  }
}

void Child::close_stdin() noexcept { close_fd(stdin_fd_); }
void Child::close_stdout() noexcept { close_fd(stdout_fd_); }
void Child::close_stderr() noexcept { close_fd(stderr_fd_); }

void Child::kill_group(int signal) noexcept {
  if (reaped_ || pid_ <= 0) return;
  if (own_group_) {
    ::kill(-pid_, signal);
  } else {
    ::kill(pid_, signal);
  }
}

Result<ExitStatus, std::string> Child::wait() {
  if (reaped_) return fail(std::string("child already reaped"));
  int status = 0;
  if (reap(pid_, status, true) < 0) return fail(os_error_text(errno));
  reaped_ = true;
  return decode_status(status);
}

Result<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (reaped_) return fail(std::string("child already reaped"));
  int status = 0;
  const pid_t got = reap(pid_, status, false);
  if (got < 0) return fail(os_error_text(errno));
  if (got == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  return std::optional<ExitStatus>{decode_status(status)};
}

Result<Child, std::string> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  SpawnScratch s;
  if (int err = posix_spawn_file_actions_init(&s.actions)) return fail(os_error_text(err));
  s.actions_ready = true;
  if (int err = posix_spawnattr_init(&s.attr)) return fail(os_error_text(err));
  s.attr_ready = true;

  if (int err = plan_stream(&s.actions, options.stdin_mode, STDIN_FILENO, s.in, true)) return fail(os_error_text(err));
  if (int err = plan_stream(&s.actions, options.stdout_mode, STDOUT_FILENO, s.out, false))
    return fail(os_error_text(err));
  if (int err = plan_stream(&s.actions, options.stderr_mode, STDERR_FILENO, s.err, false))
    return fail(os_error_text(err));
  if (options.cwd) {
    if (int err = posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd->c_str())) return fail(os_error_text(err));
  }

  // The child starts with default signal handling and an empty mask, whatever the host process
  // (a Python interpreter ignores SIGPIPE, for one) has set up.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty_mask);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(),
                             options.environment ? envp.data() : environ)) {
    return fail(os_error_text(err));
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  child.reaped_ = false;
  track_child(pid, options.own_process_group);
  // The parent keeps the far ends; the scratch closes the child's ends when it goes.
  child.stdin_fd_ = std::exchange(s.in[1], -1);
  child.stdout_fd_ = std::exchange(s.out[0], -1);
  child.stderr_fd_ = std::exchange(s.err[0], -1);
  return child;
}

Result<CapturedRun, std::string> run_captured(SpawnOptions options, std::size_t cap_per_stream, std::stop_token stop) {
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto spawned = spawn(options);
  if (!spawned) return fail(std::move(spawned).error());
  Child child = std::move(spawned).value();

  CapturedRun run;
  std::array<char, 16384> buffer;
  // Poll with a short timeout only when someone can ask us to stop; otherwise wait for data.
  const int poll_timeout_ms = stop.stop_possible() ? 50 : -1;
  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    if (stop.stop_requested()) {
      run.stopped = true;
      child.kill_group(SIGKILL);
      break;
    }
    std::array<pollfd, 2> fds{pollfd{child.stdout_fd(), POLLIN, 0}, pollfd{child.stderr_fd(), POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return fail(os_error_text(errno));
      if (got == 0) {
        if (i == 0) child.close_stdout();
        else child.close_stderr();
        continue;
      }
      keep_capped(i == 0 ? run.out : run.err, cap_per_stream, buffer.data(), static_cast<std::size_t>(got));
    }
  }
  child.close_stdout();
  child.close_stderr();
  auto status = child.wait();
  if (!status) return fail(std::move(status).error());
  run.status = *status;
  return run;
}

}  // namespace tryx::process
