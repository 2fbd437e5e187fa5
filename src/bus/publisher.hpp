// Publishing one text on a topic.
#pragma once

#include <string>
#include <string_view>

#include "bus/bus_error.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// A topic and a share of the session; declares nothing until a publish.
struct BusPublisher {
  std::string topic;
  zenoh::Session session;

  // Encodes the text, declares a publisher on the topic as written, puts one sample and undeclares.
  // Never suspends. Serialization error for a text too long to encode, Session error for the layer's refusals.
  Result<void, BusError> publish(std::string_view payload) const;
};

}  // namespace tryx::bus
