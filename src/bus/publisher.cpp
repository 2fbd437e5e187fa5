// One publish: encode, then put on the topic.
#include "bus/publisher.hpp"

#include <utility>

#include "bus/text_payload.hpp"

namespace tryx::bus {
namespace {

// A put on the session sends the same sample as a publisher declared for this one message, with the same
// default options and the same check of the topic as a key expression, without declaring and undeclaring.
template <class Put>
Result<void, BusError> encode_and_put(std::string_view payload, Put put) {
  auto encoded = encode_to_send(payload);
  if (!encoded) return fail(std::move(encoded).error());
  auto put_done = put(std::move(*encoded));
  if (!put_done) return fail(BusError::session(put_done.error().message));
  return {};
}

}  // namespace

BusPublisher::BusPublisher(std::string topic_, zenoh::Session session_)
    : topic(std::move(topic_)), session(std::move(session_)) {
  if (auto key = zenoh::KeyExpr::make(topic)) key_ = std::move(*key);
}

Result<void, BusError> BusPublisher::publish(std::string_view payload) const {
  // A topic that is not a key expression takes the text's way, which fails as every publish on it does.
  if (!key_) return publish_once(session, topic, payload);
  return encode_and_put(payload, [this](zenoh::Buffer encoded) { return session.put(*key_, std::move(encoded)); });
}

Result<void, BusError> publish_once(const zenoh::Session& session, std::string_view topic, std::string_view payload) {
  return encode_and_put(payload, [&](zenoh::Buffer encoded) { return session.put(topic, std::move(encoded)); });
}

}  // namespace tryx::bus
