// Publishing one text on a topic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bus/bus_error.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// A topic and a share of the session; declares nothing, on the bus or to peers.
struct BusPublisher {
  // Checks the topic as a key expression once, here; a topic that is not one fails each publish instead.
  BusPublisher(std::string topic, zenoh::Session session);

  // Encodes the text and puts one sample on the topic as written, the same sample on the wire as a declared
  // publisher's put with the default options. Never suspends. Serialization error for a text too long to
  // encode, Session error for the layer's refusals (an invalid topic among them, with the layer's text).
  Result<void, BusError> publish(std::string_view payload) const;

  std::string topic;
  zenoh::Session session;

 private:
  std::optional<zenoh::KeyExpr> key_;  // none when the topic is not a key expression
};

// One publish on `topic`, with nothing kept for the next.
Result<void, BusError> publish_once(const zenoh::Session& session, std::string_view topic, std::string_view payload);

}  // namespace tryx::bus
