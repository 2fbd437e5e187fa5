// The module's descriptors stay its own: a program started by anyone in the process (a child of the module, or
// one the user starts with os.system, subprocess or os.exec*) inherits none of them. What the module opens itself
// is close-on-exec from its creation (SOCK_CLOEXEC, O_CLOEXEC, pipe2, EFD_CLOEXEC); what a library opens where it
// offers no such choice is marked right after the library call that opened it (close_on_exec_since).
#pragma once

#include <vector>

namespace tryx {

// The open descriptors above standard error that a program started now would inherit (no FD_CLOEXEC), in
// ascending order. Read from /proc/self/fd, else /dev/fd; empty where neither lists the descriptors.
std::vector<int> inheritable_descriptors();

// Marks close-on-exec every descriptor that is inheritable now but was not in `before` (a result of
// inheritable_descriptors taken just before a library call that opens descriptors of its own without a choice of
// flags). Python opens every descriptor non-inheritable, so what turns up in between is the library's.
void close_on_exec_since(const std::vector<int>& before);

}  // namespace tryx
