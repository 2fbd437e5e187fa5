// Opening bus sessions and handing out shares of them.
#include "bus/session.hpp"

#include "bus/publisher.hpp"

namespace tryx::bus {

// Turns the settings into text, has the layer check it as JSON5, then opens the session, stopping
// at the first failure. The other functions publish through the opened session or hand out a share
// of it.
Result<BusSession, BusError> open_bus_session(const BusConfig& config) {
  auto text = session_config_text(config);
  if (!text) return fail(std::move(text).error());
  auto checked = zenoh::Config::from_json5(*text);
  if (!checked) return fail(BusError::session(checked.error().message));
  auto session = zenoh::Session::open(std::move(*checked));
  if (!session) return fail(BusError::session(session.error().message));
  return BusSession(std::move(*session));
}

Result<void, BusError> BusSession::publish(std::string_view topic, std::string_view payload) const {
  return publish_once(session_, topic, payload);
}

BusState::BusState(BusSession session) : session(std::move(session)) {}

asio::awaitable<zenoh::Session> bus_session_handle(std::shared_ptr<BusState> bus) {
  auto guard = co_await bus->lock.lock();
  // Copied while the guard is held, so taking a share waits for whoever has the lock.
  zenoh::Session copy = bus->session.session();
  co_return copy;
}

}  // namespace tryx::bus
