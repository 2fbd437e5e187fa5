// Publisher: a topic and a share of the session, publishing one text or JSON value per call.
#include <string>
#include <utility>

#include "common/json.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

PyObject* publisher_create(PyTypeObject*, Ref<Bus> bus, std::string topic) {
  // Declares nothing: an unusable topic shows only when a publish fails.
  return create_from_session<Publisher>(*bus, [topic = std::move(topic)](zenoh::Session session) {
    return Publisher{bus::BusPublisher{topic, std::move(session)}};
  });
}

std::string publisher_topic(const Publisher& self) { return self.publisher.topic; }

PyObject* publish(const Publisher& self, std::string_view payload) {
  // No lock, and nothing to wait for: the publish completes at the call and the future comes back resolved.
  const bus::BusPublisher& publisher = self.publisher;
  auto work = [&publisher, payload]() -> Result<void, ErrorValue> {
    // On the loop's thread: a local subscriber served by this loop must not be waited for.
    zenoh::NoWaitDeliveries no_wait;
    auto published = publisher.publish(payload);
    if (!published) return fail(bus_error_to_py(published.error()));
    return {};
  };
  return resolved_awaitable(std::move(work), payload.size() >= kLargePublish);
}

PyObject* publisher_publish_text(const Publisher& self, std::string_view payload) { return publish(self, payload); }

PyObject* publisher_publish_json(const Publisher& self, JsonText data) { return publish(self, data.text); }

ClassSpec publisher_spec() {
  ClassSpec spec = class_spec<Publisher>("Publisher");
  spec.methods = {
      class_method<&publisher_create>("create", {"bus", "topic"}),
      stored_value_method<&publisher_topic>("topic"),
      method<&publisher_publish_text>("publish_text", {"payload"}),
      method<&publisher_publish_json>("publish_json", {"data"}),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(Publisher, publisher_spec);

}  // namespace tryx::python
