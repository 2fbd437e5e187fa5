// Replacing a file through a new file renamed over it, or in place where no new file can be made.
#include "agent/file_replacement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>
#include <utility>

#include "common/process.hpp"

namespace tryx::agent {
namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of the close itself (a deferred write error shows there).
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(process::os_error_text(errno));
    }
    if (written == 0) return fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Where a save goes: the path itself, or for a link the file it names (so the link survives the rename).
Result<std::filesystem::path, std::string> save_target(const std::string& path) {
  std::filesystem::path target(path);
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
    target = std::filesystem::weakly_canonical(target, error);
    if (error) return fail(process::os_error_text(error.value()));
  }
  return target;
}

// A save writes a temporary file named after its target: "." + the target's name (at most 200 bytes of it, so
// that the whole name fits) + ".tmp-" + six random characters. Its writer holds an exclusive lock on it from
// just after creating it until it is closed, just before the rename.
std::string temporary_prefix(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.size() > 200) name.resize(200);
  return "." + name + ".tmp-";
}

// How long a temporary file must have stayed unchanged before another save removes it. The lock tells whether
// its writer is alive; the age covers the two short moments when a live writer holds no lock (between creating
// and locking the file, between closing and renaming it), and file systems without locks.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the temporary files that earlier saves of this target left behind (their process was killed
// mid-save): those whose lock is free and that have not changed for kStaleTemporaryAge. Never fails a save.
void remove_stale_temporaries(const std::filesystem::path& directory, const std::string& prefix) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    FileDescriptor file(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (now - status.st_mtime < kStaleTemporaryAge.count()) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    // Still the same file under that name.
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != status.st_ino ||
        named.st_dev != status.st_dev) {
      continue;
    }
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Creates a new temporary file for a save under `prefix` + six random characters, with `mode` less the umask.
// The descriptor, or -1 with errno set.
int create_temporary(const std::filesystem::path& directory, const std::string& prefix, mode_t mode,
                     std::string& name) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, ' ');
    for (char& letter : suffix) letter = kLetters[pick(random)];
    name = (directory / (prefix + suffix)).string();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is still EEXIST
}

// Gives the new file what the file it replaces had: its mode, and its owner and group where this process may
// set them (as root, or a group the owner belongs to); an owner it may not set is left as created.
Result<void, std::string> take_over_attributes(int fd, const struct stat& replaced) {
  struct stat created {};
  if (::fstat(fd, &created) != 0) return fail(process::os_error_text(errno));
  if (created.st_uid != replaced.st_uid || created.st_gid != replaced.st_gid) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && created.st_gid != replaced.st_gid) {
      (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
  }
  // After the owner: changing it may clear the set-id bits.
  if (::fchmod(fd, replaced.st_mode & 07777) != 0) return fail(process::os_error_text(errno));
  return {};
}

// Writes `bytes` to a file just opened for them, gives it the attributes of `replaced` when there is one, flushes
// it to disk and closes it, reporting the first failure.
Result<void, std::string> write_durably(FileDescriptor& file, std::string_view bytes, const struct stat* replaced) {
  Result<void, std::string> outcome = write_all(file.get(), bytes);
  if (outcome && replaced != nullptr) outcome = take_over_attributes(file.get(), *replaced);
  if (outcome && ::fsync(file.get()) != 0) outcome = fail(process::os_error_text(errno));
  if (outcome) {
    if (const int error = file.close(); error != 0) outcome = fail(process::os_error_text(error));
  }
  return outcome;
}

}  // namespace

Result<void, std::string> write_in_place(const std::filesystem::path& target, const struct stat& checked,
                                         std::string_view bytes) {
  FileDescriptor file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(process::os_error_text(errno));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(process::os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return fail(std::string("not a regular file"));
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    return fail(std::string("the file was replaced during the save"));
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(process::os_error_text(errno));
  if (::ftruncate(file.get(), 0) != 0) return fail(process::os_error_text(errno));
  return write_durably(file, bytes, nullptr);
}

Result<void, std::string> replace_file(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return fail(std::string("file name contained an unexpected NUL byte"));
  if (path.empty()) return fail(process::os_error_text(ENOENT));
  auto target = save_target(path);
  if (!target) return fail(std::move(target).error());
  struct stat status {};
  const bool exists = ::stat(target->c_str(), &status) == 0;
  if (path.back() == '/' || (exists && S_ISDIR(status.st_mode))) return fail(process::os_error_text(EISDIR));
  const bool replaces_file = exists && S_ISREG(status.st_mode);

  std::filesystem::path directory = target->parent_path();
  if (directory.empty()) directory = ".";
  const std::string prefix = temporary_prefix(*target);
  remove_stale_temporaries(directory, prefix);
  std::string temporary;
  FileDescriptor file(create_temporary(directory, prefix, replaces_file ? 0600 : 0666, temporary));
  if (file.get() < 0) {
    const int refused = errno;
    // Only a refusal by permission falls back: on a full disk the write in place would fail too, after the
    // truncation had lost the old content; a FIFO or a device at the path is never opened for writing.
    if ((refused != EACCES && refused != EPERM) || !replaces_file) return fail(process::os_error_text(refused));
    return write_in_place(*target, status, bytes);
  }
  // Tells other saves that this file is being written; without lock support the age alone protects it.
  ::flock(file.get(), LOCK_EX | LOCK_NB);

  Result<void, std::string> outcome = write_durably(file, bytes, replaces_file ? &status : nullptr);
  if (outcome && ::rename(temporary.c_str(), target->c_str()) != 0) outcome = fail(process::os_error_text(errno));
  if (!outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  }
  // The rename itself is made durable with the directory; failing to sync it loses nothing already written.
  if (int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tryx::agent
