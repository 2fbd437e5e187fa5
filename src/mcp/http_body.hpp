// The body of one streamed HTTP answer, handed from the HTTP client's event loop to the coroutine of the MCP
// HTTP transport that reads it; only that transport's source includes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "http/client.hpp"

namespace tryx::mcp::detail_http {

// The coroutine is woken after each piece and at the end; it calls stop() once it has what it needs, which
// ends the transfer. The sink's calls run on the client's event loop, next() on the reader's executor.
class BodyBuffer final : public http::BodySink {
 public:
  explicit BodyBuffer(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

  void attach(std::shared_ptr<http::BodyControl> control) override {
    std::lock_guard lock(mutex_);
    control_ = std::move(control);
    if (done_.load()) control_->abort();
  }

  // The transfer is held back while the reader has this much still to take, so that a long stream read
  // slowly is never held whole.
  bool full() override {
    std::lock_guard lock(mutex_);
    if (done_.load() || pending_.size() < kHeldBytes) return false;
    held_back_ = true;
    return true;
  }

  bool piece(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (done_.load()) return false;
      pending_.append(bytes);
    }
    wake_.try_send(asio::error_code{}, 0);
    return true;
  }

  void end(std::optional<std::string> failure) override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failure_ = std::move(failure);
    }
    wake_.try_send(asio::error_code{}, 0);
  }

  // What arrived since the last call, and whether the body is complete or failed.
  struct Taken {
    std::string bytes;
    bool ended = false;
    std::optional<std::string> failure;
  };
  asio::awaitable<Taken> next() {
    for (;;) {
      std::shared_ptr<http::BodyControl> resume;
      std::optional<Taken> taken;
      {
        std::lock_guard lock(mutex_);
        if (!pending_.empty() || ended_) {
          taken = Taken{std::exchange(pending_, {}), ended_, failure_};
          if (std::exchange(held_back_, false)) resume = control_;
        }
      }
      if (resume) resume->resume();
      if (taken) co_return std::move(*taken);
      auto [ec, ignored] = co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return Taken{{}, true, std::string("cancelled")};
    }
  }

  void stop() {
    done_.store(true);
    std::shared_ptr<http::BodyControl> control;
    {
      std::lock_guard lock(mutex_);
      control = control_;
    }
    if (control) control->abort();
  }

 private:
  static constexpr std::size_t kHeldBytes = 1u << 20;

  // One pending wake-up at most (the int is a placeholder: this Asio needs a value beside the error code).
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake_;
  std::mutex mutex_;
  std::string pending_;
  bool held_back_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::atomic<bool> done_{false};
  std::shared_ptr<http::BodyControl> control_;
};

// Owns the reading of one body: whenever the owner lets go (the reading coroutine ends however it ends, or
// moves on to another body), the transfer stops.
class ReadBody {
 public:
  explicit ReadBody(asio::any_io_executor executor) : buffer_(std::make_shared<BodyBuffer>(std::move(executor))) {}
  ReadBody(ReadBody&& other) noexcept = default;
  ReadBody& operator=(ReadBody&& other) noexcept {
    if (this != &other) {
      if (buffer_) buffer_->stop();
      buffer_ = std::move(other.buffer_);
    }
    return *this;
  }
  ReadBody(const ReadBody&) = delete;
  ReadBody& operator=(const ReadBody&) = delete;
  ~ReadBody() {
    if (buffer_) buffer_->stop();
  }

  BodyBuffer& operator*() const noexcept { return *buffer_; }
  // The sink handed to the transfer.
  std::shared_ptr<http::BodySink> sink() const { return buffer_; }

 private:
  std::shared_ptr<BodyBuffer> buffer_;
};

}  // namespace tryx::mcp::detail_http
