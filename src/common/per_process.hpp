// A value each process has its own of: a forked copy that reaches one it inherited makes a fresh one for itself,
// and leaves the inherited one as it was.
#pragma once

#include <atomic>
#include <utility>

#include "common/process_stamp.hpp"

namespace tryx {

// Holds this process's T, made on its first use here. The value a forked copy inherited belongs to the parent's
// threads (its locks may be held by them, its connections are the parent's): the copy neither uses it nor
// releases it, and makes its own on its first use. Any thread; threads racing to make the value agree on one.
//
//   PerProcess<Session> session_;
//   Session& here = session_.get([] { return Session(); });
template <class T>
class PerProcess {
 public:
  PerProcess() = default;
  // Releases this process's value; an inherited one stays as it was.
  ~PerProcess() {
    Slot* slot = current_.load(std::memory_order_acquire);
    if (slot != nullptr && slot->made.made_here()) delete slot;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's value; `make()` (returning a T) makes it on the first call in this process. Lock-free.
  template <class Make>
  T& get(Make&& make) const {
    Slot* slot = current_.load(std::memory_order_acquire);
    while (slot == nullptr || !slot->made.made_here()) [[unlikely]] {
      auto* fresh = new Slot{ProcessStamp(), make()};
      // The slot replaced is the parent's (or none): it is left unreleased.
      if (current_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return fresh->value;
      }
      // Another thread of this process was first: `slot` is now its value.
      delete fresh;
    }
    return slot->value;
  }

  // This process's value, or nullptr while this process has made none (a forked copy before its first use).
  T* find() const noexcept {
    Slot* slot = current_.load(std::memory_order_acquire);
    return slot != nullptr && slot->made.made_here() ? &slot->value : nullptr;
  }

 private:
  struct Slot {
    ProcessStamp made;
    T value;
  };
  mutable std::atomic<Slot*> current_{nullptr};
};

}  // namespace tryx
