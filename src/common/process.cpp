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
#include <utility>

#include "common/descriptors.hpp"

extern char** environ;

namespace tryx::process {
namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Every child spawned by this process and not yet reaped, with its process group and the write end of its
// watcher's pipe: what the exit handler kills, and what a forked copy must not keep open. A child leaves the
// table before it is reaped (never after), so its number cannot have been given to an unrelated process while
// it is still listed; its group's number is its watcher's, which is reaped only after the child.
struct LiveChild {
  pid_t group;
  int watch_fd;
};

struct LiveChildren {
  std::mutex mutex;
  std::map<pid_t, LiveChild> children;
  // The process the table belongs to: a forked copy of this process inherits the table, not the children.
  pid_t owner = 0;
  // The process that is forking, set while the table is locked for the fork.
  pid_t forking = 0;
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
  for (const auto& [pid, child] : live.children) ::kill(-child.group, SIGKILL);
}

// In a forked copy: the watchers' pipes must not stay open there, or a copy that outlives this process would
// keep the children alive. Each end is replaced by the null device rather than closed, so that the number
// stays taken until the copy's handle (if it ever releases one) closes it. Async-signal-safe calls only.
void forget_watchers_in_copy() noexcept {
  LiveChildren& live = live_children();
  if (live.owner != live.forking) return;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (const auto& [pid, child] : live.children) {
    if (null_fd >= 0) {
      ::dup2(null_fd, child.watch_fd);
      ::fcntl(child.watch_fd, F_SETFD, FD_CLOEXEC);
    } else {
      ::close(child.watch_fd);
    }
  }
  if (null_fd >= 0) ::close(null_fd);
  live.owner = -1;
}

// A fork while another thread holds the table's lock must not leave the copy's lock held forever, and a fork never
// copies a spawn half done.
constexpr ForkRenewal kRenewal{.before =
                                   []() noexcept {
                                     live_children().mutex.lock();
                                     live_children().forking = ::getpid();
                                   },
                               .in_parent = []() noexcept { live_children().mutex.unlock(); },
                               .in_copy =
                                   []() noexcept {
                                     forget_watchers_in_copy();
                                     live_children().mutex.unlock();
                                   }};

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (renew_after_fork(ForkStep::child_table, kRenewal), true);

// Locks the table; sets up, once, the exit handler.
std::unique_lock<std::mutex> lock_live_children() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(end_live_children); });
  return std::unique_lock(live_children().mutex);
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
  auto lock = lock_live_children();
  live_children().children.erase(pid);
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

// Readies the scratch's actions and attributes: the process starts with default signal handling and an empty
// mask, whatever the host process (a Python interpreter ignores SIGPIPE, for one) has set up, in the process
// group `group` (0: a new one that it leads).
int prepare_spawn(SpawnScratch& s, pid_t group) {
  if (int err = posix_spawn_file_actions_init(&s.actions)) return err;
  s.actions_ready = true;
  if (int err = posix_spawnattr_init(&s.attr)) return err;
  s.attr_ready = true;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty_mask);
  posix_spawnattr_setpgroup(&s.attr, group);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  // Every descriptor that no file action names is closed in the child (see keep_only_standard_streams).
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return posix_spawnattr_setflags(&s.attr, flags);
}

// The last file action: the child keeps its standard streams as the actions before set them up (or as they are,
// for `inherited` ones) and nothing else of this process, not even a descriptor that other code of the process
// left inheritable.
int keep_only_standard_streams(SpawnScratch& s, const std::vector<int>& inherited) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)inherited;
  return posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
#elif defined(__APPLE__)
  // POSIX_SPAWN_CLOEXEC_DEFAULT (prepare_spawn) closes the rest; a stream no action names must be kept by name.
  for (int fd : inherited) {
    if (int err = posix_spawn_file_actions_addinherit_np(&s.actions, fd)) return err;
  }
  return 0;
#else
  // The descriptors that are open and inheritable now; the module's own are close-on-exec already.
  (void)inherited;
  for (int fd : inheritable_descriptors()) {
    if (int err = posix_spawn_file_actions_addclose(&s.actions, fd)) return err;
  }
  return 0;
#endif
}

// The watcher ignores every signal its group may be sent but SIGKILL, waits for end of input (nothing is ever
// written), then kills its whole group, itself included.
constexpr const char* kWatcherScript = "trap '' HUP INT QUIT TERM PIPE USR1 USR2 ALRM; read -r line; kill -s KILL 0";

// Starts a watcher leading a new process group: its pid, and the write end of the pipe it reads.
int start_watcher(pid_t& pid, int& watch_fd) {
  SpawnScratch s;
  if (int err = prepare_spawn(s, 0)) return err;
  if (int err = make_pipe(s.in)) return err;
  if (int err = posix_spawn_file_actions_adddup2(&s.actions, s.in[0], STDIN_FILENO)) return err;
  if (int err = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_adddup2(&s.actions, STDOUT_FILENO, STDERR_FILENO)) return err;
  // It holds nothing else of this process open, nor keeps a directory busy.
  if (int err = posix_spawn_file_actions_addchdir_np(&s.actions, "/")) return err;
  if (int err = keep_only_standard_streams(s, {})) return err;
  char shell[] = "sh";
  char dash_c[] = "-c";
  std::string script = kWatcherScript;
  char* argv[] = {shell, dash_c, script.data(), nullptr};
  char* envp[] = {nullptr};
  if (int err = posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, argv, envp)) return err;
  watch_fd = std::exchange(s.in[1], -1);
  return 0;
}

// Kills and reaps a watcher alone, then closes its pipe (in that order: a pipe closed first would have it kill
// its group).
void end_watcher(pid_t& pid, int& watch_fd) noexcept {
  if (pid > 0) {
    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    // Only while it is ours to reap: a number reaped elsewhere may name another process by now.
    if (waited == 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
  close_fd(watch_fd);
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

std::vector<std::string> environment_without_credentials(const std::vector<std::string>& secrets) {
  constexpr std::size_t kShortestSecretSearchedWithin = 8;
  const auto holds_secret = [&secrets](std::string_view value) {
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      if (value == secret) return true;
      if (secret.size() >= kShortestSecretSearchedWithin && value.find(secret) != std::string_view::npos) return true;
    }
    return false;
  };
  std::vector<std::string> kept;
  for (std::string& entry : current_environment()) {
    const std::size_t equals = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, equals);
    const std::string_view value =
        equals == std::string::npos ? std::string_view() : std::string_view(entry).substr(equals + 1);
    if (std::find(kCredentialVariables.begin(), kCredentialVariables.end(), name) != kCredentialVariables.end()) continue;
    if (holds_secret(value)) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

Child::Child(Child&& other) noexcept
    : started_(other.started_),
      pid_(std::exchange(other.pid_, -1)),
      watcher_(std::exchange(other.watcher_, -1)),
      watch_fd_(std::exchange(other.watch_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    started_ = other.started_;
    pid_ = std::exchange(other.pid_, -1);
    watcher_ = std::exchange(other.watcher_, -1);
    watch_fd_ = std::exchange(other.watch_fd_, -1);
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
  if (!started_.made_here()) {
    // A forked copy's end of the watcher's pipe is the null device (the fork handler saw to it).
    close_fd(watch_fd_);
    return;
  }
  if (!reaped_ && pid_ > 0) {
    kill_group(SIGKILL);
    int status = 0;
    reap(pid_, status, true);
    reaped_ = true;
  }
  end_watcher();
}

void Child::end_watcher() noexcept { process::end_watcher(watcher_, watch_fd_); }

void Child::close_stdin() noexcept { close_fd(stdin_fd_); }
void Child::close_stdout() noexcept { close_fd(stdout_fd_); }
void Child::close_stderr() noexcept { close_fd(stderr_fd_); }

void Child::kill_group(int signal) noexcept {
  if (reaped_ || watcher_ <= 0 || !started_.made_here()) return;
  ::kill(-watcher_, signal);
}

Result<ExitStatus, std::string> Child::wait() {
  if (reaped_) return fail(std::string("child already reaped"));
  if (!started_.made_here()) return fail(std::string("child of the process this one was forked from"));
  int status = 0;
  const pid_t got = reap(pid_, status, true);
  const int wait_error = errno;
  reaped_ = true;
  end_watcher();
  if (got < 0) return fail(os_error_text(wait_error));
  return decode_status(status);
}

Result<Child, std::string> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  // A bare OS error ("No such file or directory") does not say whether the program or the directory is missing.
  auto refused = [&options](int err) {
    std::string text = "cannot start '" + options.argv[0] + "'";
    if (options.cwd) text += " in '" + *options.cwd + "'";
    return fail(text + ": " + os_error_text(err));
  };
  SpawnScratch s;
  if (int err = prepare_spawn(s, 0)) return refused(err);
  if (int err = plan_stream(&s.actions, options.stdin_mode, STDIN_FILENO, s.in, true)) return refused(err);
  if (int err = plan_stream(&s.actions, options.stdout_mode, STDOUT_FILENO, s.out, false)) return refused(err);
  if (int err = plan_stream(&s.actions, options.stderr_mode, STDERR_FILENO, s.err, false)) return refused(err);
  if (options.cwd) {
    if (int err = posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd->c_str())) return refused(err);
  }
  std::vector<int> inherited;
  for (auto [mode, fd] : {std::pair{options.stdin_mode, STDIN_FILENO}, std::pair{options.stdout_mode, STDOUT_FILENO},
                          std::pair{options.stderr_mode, STDERR_FILENO}}) {
    if (mode == Stdio::inherit) inherited.push_back(fd);
  }
  if (int err = keep_only_standard_streams(s, inherited)) return refused(err);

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

  // The watcher comes first, so that no moment exists in which the child runs unwatched; the table stays
  // locked until both are listed, so that a fork never copies a watcher's pipe the table does not name.
  auto lock = lock_live_children();
  Child child;
  if (int err = start_watcher(child.watcher_, child.watch_fd_)) return refused(err);
  posix_spawnattr_setpgroup(&s.attr, child.watcher_);
  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(),
                             options.environment ? envp.data() : environ)) {
    return refused(err);  // the handle ends the watcher
  }
  child.pid_ = pid;
  child.reaped_ = false;
  LiveChildren& live = live_children();
  if (live.owner != ::getpid()) {
    live.children.clear();
    live.owner = ::getpid();
  }
  live.children[pid] = LiveChild{child.watcher_, child.watch_fd_};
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
