// Bus sessions: one Zenoh session per Bus, shared by every object made from it.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bus/bus_config.hpp"
#include "bus/bus_error.hpp"
#include "common/async_lock.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// A share of one open protocol session; copies share it, and the last share released closes it.
class BusSession {
 public:
  explicit BusSession(zenoh::Session session) : session_(std::move(session)) {}

  const zenoh::Session& session() const noexcept { return session_; }
  zenoh::Session into_session() && { return std::move(session_); }

  // Publishes one text on `topic`, declaring nothing.
  Result<void, BusError> publish(std::string_view topic, std::string_view payload) const;

 private:
  zenoh::Session session_;
};

// Opens a session from the settings. Blocks while the messaging layer opens it: call it off the runtime's
// worker threads. A configuration text or an open that the layer refuses is a Session error with its text.
Result<BusSession, BusError> open_bus_session(const BusConfig& config);

// What a Python Bus holds: its session behind a lock that publishes through the Bus hold for a whole publish.
struct BusState {
  explicit BusState(BusSession session);

  AsyncLock lock;
  BusSession session;
};

// Waits for the Bus's lock and takes a share of its session.
asio::awaitable<zenoh::Session> bus_session_handle(std::shared_ptr<BusState> bus);

}  // namespace tryx::bus
