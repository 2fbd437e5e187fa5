// Home directory lookup and tilde expansion.
#include "config/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tryx::config {

// Finds the home directory from the environment first and the user database second, and puts it in
// place of a leading tilde.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when it has no suggestion, hence the fallback size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // Entries larger than the suggested size are retried with a bigger buffer.
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
  // Copied because `pw_dir` points into `buffer`, which ends with this function.
  return std::string(entry.pw_dir);
}

std::string expand_tilde(std::string_view text) {
  // Forms such as "~user/x" stay as they are.
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  const std::optional<std::string> home = home_directory();
  if (!home || !is_valid_utf8(*home)) return std::string(text);
  // Only the tilde is dropped: "~/x" with home "/home/u" gives "/home/u/x".
  return *home + std::string(text.substr(1));
}

}  // namespace tryx::config
