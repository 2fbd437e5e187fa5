// Declaring subscriptions and receiving their texts.
#include "bus/subscriber.hpp"

#include "bus/text_payload.hpp"
#include "logging/log.hpp"

namespace tryx::bus {

// Declares a subscription and turns its samples into texts, with three ways to receive: waiting,
// waiting up to a deadline, and not waiting. Each loops past samples that do not decode, so
// nothing returned means no text was had, not a bad payload. SubscriberState puts texts that were
// given back in front of these receives.
std::chrono::nanoseconds wait_from_ms(std::uint64_t timeout_ms) noexcept {
  constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait).count());
  // Compared before the cast: 2^64-1 would turn into -1 there, and a large count would overflow as
  // nanoseconds. The limit is 876,000 hours, or 3,153,600,000,000 ms.
  if (timeout_ms >= max_ms) return kMaxWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

Result<BusSubscriber, BusError> BusSubscriber::create(zenoh::Session session, std::string topic) {
  auto declared = session.declare_subscriber(topic);
  if (!declared) return fail(BusError::subscriber(declared.error().message));
  // Session and topic are moved only now, since the declaration above still needed both.
  return BusSubscriber(std::move(session), std::move(*declared), std::move(topic));
}

std::optional<std::string> BusSubscriber::text_of(zenoh::Sample&& sample) const {
  auto text = decode_payload(std::move(sample.payload), sample.ascii_prefix);
  if (text) return std::move(*text);
  // Decoding was handed only the payload, so the sample's key is still there to log.
  TRYX_WARN("bus::subscriber", "skipped a sample on '{}' that is not a text payload: {}", sample.key,
            text.error().message);
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> BusSubscriber::recv() {
  for (;;) {
    auto received = co_await subscriber_.samples().recv_async();
    if (!received.has_item()) co_return std::nullopt;
    if (auto text = text_of(std::move(*received.item))) co_return text;
  }
}

asio::awaitable<std::optional<std::string>> BusSubscriber::recv_timeout(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so skipped samples use up the wait instead of restarting it: with 500 ms given and
  // 200 ms spent, 300 ms are left. The clamp keeps the sum from overflowing.
  const auto deadline = Clock::now() + std::min(timeout, kMaxWait);
  for (;;) {
    // A queued sample is taken first, so a zero time-out still returns it.
    auto received = subscriber_.samples().try_recv();
    if (received.status == zenoh::RecvStatus::empty) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return std::nullopt;
      received = co_await subscriber_.samples().recv_async_for(left);
    }
    if (!received.has_item()) co_return std::nullopt;
    if (auto text = text_of(std::move(*received.item))) co_return text;
  }
}

std::optional<std::string> BusSubscriber::try_recv() {
  for (;;) {
    auto received = subscriber_.samples().try_recv();
    if (!received.has_item()) return std::nullopt;
    if (auto text = text_of(std::move(*received.item))) return text;
  }
}

std::optional<std::string> SubscriberState::try_recv() {
  if (auto text = given_back_.take()) return text;
  return subscriber.try_recv();
}

SubscriberState::SubscriberState(BusSubscriber subscriber)
    : subscriber(std::move(subscriber)) {}

void SubscriberState::give_back(std::string text) { given_back_.push(std::move(text)); }

asio::awaitable<std::optional<std::string>> SubscriberState::recv() {
  // A given-back text is returned without touching the subscription, so it arrives even after that
  // has ended.
  if (auto text = given_back_.take()) co_return text;
  auto receiving = subscriber.recv();
  co_return co_await std::move(receiving);
}

asio::awaitable<std::optional<std::string>> SubscriberState::recv_timeout(std::chrono::nanoseconds timeout) {
  if (auto text = given_back_.take()) co_return text;
  auto receiving = subscriber.recv_timeout(timeout);
  co_return co_await std::move(receiving);
}

}  // namespace tryx::bus
