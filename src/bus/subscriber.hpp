// Subscriptions: the texts published on one topic, in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "bus/given_back.hpp"
#include "common/async_lock.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// Longest wait the bus hands to a clock; larger time-outs are clamped to it rather than overflowing.
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// A time-out given in milliseconds as a duration, clamped to kMaxWait.
std::chrono::nanoseconds wait_from_ms(std::uint64_t timeout_ms) noexcept;

class BusSubscriber {
 public:
  // Declares the subscription on `topic` as written; Subscriber error with the layer's text on refusal.
  // The subscriber keeps its share of the session, so the session outlives the Bus that made it.
  static Result<BusSubscriber, BusError> create(zenoh::Session session, std::string topic);

  // The next text; nothing once the subscription has ended. Samples whose payload is not a TextPayload
  // are skipped with a warning.
  asio::awaitable<std::optional<std::string>> recv();
  // As recv, bounded by `timeout`; a sample already queued is returned even with a zero time-out.
  asio::awaitable<std::optional<std::string>> recv_timeout(std::chrono::nanoseconds timeout);
  // The next text already queued, or nothing; never waits.
  std::optional<std::string> try_recv();

  const std::string& topic() const noexcept { return topic_; }

 private:
  BusSubscriber(zenoh::Session session, zenoh::Subscriber subscriber, std::string topic)
      : session_(std::move(session)), subscriber_(std::move(subscriber)), topic_(std::move(topic)) {}

  // The text of a sample (its payload turned into the text in place), or nothing (with a warning) when its
  // payload is not a TextPayload.
  std::optional<std::string> text_of(zenoh::Sample&& sample) const;

  zenoh::Session session_;
  zenoh::Subscriber subscriber_;
  std::string topic_;
};

// What a Python Subscriber holds: receives take turns through the lock, loops hold it for their life.
// A text that a receive took but could not hand over (its caller gave up first) is given back and comes
// first for the next receive.
struct SubscriberState {
  explicit SubscriberState(BusSubscriber subscriber);

  // The next text: one given back first, else the next received. Call with the lock held.
  asio::awaitable<std::optional<std::string>> recv();
  asio::awaitable<std::optional<std::string>> recv_timeout(std::chrono::nanoseconds timeout);
  // The next text already there (given back or queued), or nothing; never waits. Call with the lock held.
  std::optional<std::string> try_recv();
  // Puts a taken text back in front of the ones not yet taken; any thread.
  void give_back(std::string text);

  AsyncLock lock;
  BusSubscriber subscriber;

 private:
  GivenBackTexts given_back_;
};

}  // namespace tryx::bus
