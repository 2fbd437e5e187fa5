// One publish: encode, declare, put, undeclare.
#include "bus/publisher.hpp"

#include "bus/text_payload.hpp"

namespace tryx::bus {

Result<void, BusError> BusPublisher::publish(std::string_view payload) const {
  auto encoded = encode_payload(payload);
  if (!encoded) return fail(BusError::serialization(encoded.error().message));
  auto publisher = session.declare_publisher(topic);
  if (!publisher) return fail(BusError::session(publisher.error().message));
  auto put = publisher->put(*encoded);
  std::move(*publisher).undeclare();
  if (!put) return fail(BusError::session(put.error().message));
  return {};
}

}  // namespace tryx::bus
