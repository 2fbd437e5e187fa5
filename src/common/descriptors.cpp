// Listing the descriptors a started program would inherit, and marking a library's own close-on-exec.
#include "common/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tryx {

std::vector<int> inheritable_descriptors() {
  std::vector<int> found;
  for (const char* listing : {"/proc/self/fd", "/dev/fd"}) {
    DIR* directory = ::opendir(listing);
    if (directory == nullptr) continue;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      // The entries "." and ".." hold no digits, so end stays at the name's start and they drop
      // out. The listing's own descriptor is gone after closedir.
      if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      // A descriptor closed by another thread since it was listed gives -1 here and is left out.
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(static_cast<int>(fd));
    }
    ::closedir(directory);
    break;
  }
  // readdir promises no order, and close_on_exec_since runs binary_search over an earlier result,
  // which needs it ascending.
  std::sort(found.begin(), found.end());
  return found;
}

void close_on_exec_since(const std::vector<int>& before) {
  for (int fd : inheritable_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace tryx
