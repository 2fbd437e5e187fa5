// One publish: encode, then put on the topic.
#include "bus/publisher.hpp"

#include "bus/text_payload.hpp"

namespace tryx::bus {

// A put on the session sends the same sample as a publisher declared for this one message, with the same
// default options and the same check of the topic as a key expression, without declaring and undeclaring.
Result<void, BusError> BusPublisher::publish(std::string_view payload) const {
  auto encoded = encode_payload_buffer(payload);
  if (!encoded) return fail(BusError::serialization(encoded.error().message));
  auto put = session.put(topic, std::move(*encoded));
  if (!put) return fail(BusError::session(put.error().message));
  return {};
}

}  // namespace tryx::bus
