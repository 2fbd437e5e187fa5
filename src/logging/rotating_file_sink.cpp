// Size-based rotation of the log file, with collision-free rotated names and pruning of old files.
#include "logging/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tryx::logging {

namespace {

namespace fs = std::filesystem;

// Length of an infix such as 2026-12-15H17-05-41.
constexpr std::size_t kInfixLength = 19;

std::string infix_of(TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dH%H-%M-%S", &parts);
  return std::string(buffer, n);
}

bool is_infix(std::string_view text) {
  static constexpr std::string_view kShape = "0000-00-00H00-00-00";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// Sort key of a rotated file name (its infix, then its collision counter); nullopt for any other name.
std::optional<std::pair<std::string, unsigned long>> rotated_key(const RotationSettings& settings,
                                                                 std::string_view name) {
  const std::string head = settings.base_name + "_";
  const std::string tail = "." + settings.suffix;
  if (name.size() < head.size() + kInfixLength + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (!is_infix(middle.substr(0, kInfixLength))) return std::nullopt;
  std::string_view rest = middle.substr(kInfixLength);
  unsigned long counter = 0;
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '-' || rest.size() > 10) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      counter = counter * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  return std::pair{std::string(middle.substr(0, kInfixLength)), counter};
}

// When the file was started: its birth time where the file system reports one, else its last change.
TimePoint creation_time(const fs::path& path) {
  struct statx info{};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) == 0) {
    const auto& stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return TimePoint(std::chrono::seconds(stamp.tv_sec)) +
           std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(stamp.tv_nsec));
  }
  return std::chrono::system_clock::now();
}

// Renames without replacing an existing file; true on success, errno kept otherwise.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: check, then rename (a single writer owns the directory).
  struct stat st{};
  if (::stat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string rotated_file_name(const RotationSettings& settings, TimePoint started, unsigned n) {
  std::string name = settings.base_name + "_" + infix_of(started);
  if (n > 0) name += "-" + std::to_string(n);
  return name + "." + settings.suffix;
}

Result<std::shared_ptr<RotatingFileSink>, std::string> RotatingFileSink::open(RotationSettings settings,
                                                                                Clock clock) {
  auto sink = std::make_shared<RotatingFileSink>(std::move(settings), std::move(clock));
  const fs::path current = sink->current_path();
  struct stat st{};
  if (::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file left by an earlier process is not continued.
    sink->rotate_(creation_time(current));
  }
  if (sink->fd_ < 0) {
    if (std::string error = sink->open_current_(); !error.empty()) return fail(std::move(error));
  }
  return sink;
}

RotatingFileSink::RotatingFileSink(RotationSettings settings, Clock clock)
    : settings_(std::move(settings)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFileSink::current_path() const {
  return settings_.directory / (settings_.base_name + "." + settings_.suffix);
}

std::string RotatingFileSink::open_current_() {
  const fs::path path = current_path();
  // The logs hold whole LLM requests and responses: owner-only from the moment the file exists.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    return std::string("failed to open log file ") + path.string() + ": " + std::strerror(errno);
  }
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  started_ = clock_();
  return {};
}

void RotatingFileSink::rotate_(TimePoint started) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const fs::path current = current_path();
  // Past every rotated file of the same second, so a name freed by pruning is never reused out of order.
  const std::string infix = infix_of(started);
  unsigned first = 0;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto key = rotated_key(settings_, it->path().filename().native()); key && key->first == infix) {
      first = std::max(first, static_cast<unsigned>(key->second) + 1);
    }
  }
  for (unsigned n = first; n < first + 10000; ++n) {
    if (rename_no_replace(current, settings_.directory / rotated_file_name(settings_, started, n))) break;
    if (errno != EEXIST) break;
  }
  prune_();
  open_current_();
}

void RotatingFileSink::prune_() {
  std::vector<std::pair<std::pair<std::string, unsigned long>, fs::path>> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto key = rotated_key(settings_, it->path().filename().native())) {
      rotated.emplace_back(std::move(*key), it->path());
    }
  }
  if (rotated.size() <= settings_.kept_files) return;
  std::sort(rotated.begin(), rotated.end());
  const std::size_t excess = rotated.size() - settings_.kept_files;
  for (std::size_t i = 0; i < excess; ++i) fs::remove(rotated[i].second, ec);
}

void RotatingFileSink::write_all_(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ >= 0 && size_ > settings_.max_bytes) rotate_(started_);
  // A file that could not be opened after a rotation is tried again with each record.
  if (fd_ < 0 && !open_current_().empty()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  write_all_(formatted.data(), formatted.size());
}

}  // namespace tryx::logging
