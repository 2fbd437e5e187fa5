// Which process made an object: this one, or one it was forked from. A forked copy inherits its parent's memory
// but none of its threads, so what belongs to those threads (runtimes, sessions, children and their watchers) is
// left alone in the copy: neither used nor released there.
#pragma once

#include <cstdint>

namespace tryx {

// Changes in every process made by fork (a fork handler counts it); one atomic load.
std::uint32_t fork_generation() noexcept;

// Taken when an object is made; asks later whether the current process is the one that made it.
class ProcessStamp {
 public:
  ProcessStamp() noexcept : generation_(fork_generation()) {}
  // False in a forked copy of the process that made the object.
  bool made_here() const noexcept { return generation_ == fork_generation(); }

 private:
  std::uint32_t generation_;
};

}  // namespace tryx
