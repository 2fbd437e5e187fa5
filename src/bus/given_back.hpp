// Texts that a receive took but could not hand over (its caller gave up first), kept to come first next time.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tryx::bus {

class GivenBackTexts {
 public:
  // Puts a text back in front of the others; any thread.
  void push(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_front(std::move(text));
  }

  // The text given back last, or nothing; any thread.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;
};

}  // namespace tryx::bus
