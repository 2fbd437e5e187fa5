// A body sink for the HTTP client's tests: collects a streamed body, and can hold the transfer back after
// each piece until the test lets it go on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace tryx::http {

// Holding, it answers full() after each piece until step() lets the transfer go on.
class Collector : public BodySink {
 public:
  explicit Collector(bool hold_after_each_piece = false) : hold_(hold_after_each_piece) {}

  void attach(std::shared_ptr<BodyControl> control) override {
    std::lock_guard lock(mutex_);
    control_ = std::move(control);
  }
  bool full() override {
    std::lock_guard lock(mutex_);
    return held_;
  }
  bool piece(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (held_) delivered_while_held_ = true;
    body_.append(bytes);
    ++pieces_;
    held_ = hold_;
    changed_.notify_all();
    return true;
  }
  void end(std::optional<std::string> failure) override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  // Waits until the body ended, or (holding) until a piece arrived, then lets the transfer go on.
  bool step() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || held_; });
    if (ended_) return false;
    held_ = false;
    auto control = control_;
    lock.unlock();
    control->resume();
    return true;
  }
  void wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<BodyControl> control_;
  bool hold_;
  bool held_ = false;
  bool delivered_while_held_ = false;
  std::string body_;
  int pieces_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace tryx::http
