// Request/response over the bus: callables answer calls on their URI, callers call a name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "bus/bus_error.hpp"
#include "bus/query.hpp"
#include "bus/queryable.hpp"
#include "common/async_lock.hpp"
#include "common/result.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::bus {

// A callable declares nothing until it is started; its started flag is never set back. Once started it answers
// one call at a time, in arrival order (see BusQueryable::start).
struct BusCallable {
  BusCallable(std::string uri, QueryHandler handler, zenoh::Session session);

  // Declares on the URI and starts serving. AlreadyStarted after a successful start; a refused declaration
  // is a Query error with the layer's text and leaves the callable unstarted.
  Result<void, BusError> start();

  std::optional<BusQueryable> queryable;
  zenoh::Session session;
  bool started = false;
};

// What a Python Callable holds: starts and is_started take turns through the lock.
struct CallableState {
  CallableState(std::string uri, QueryHandler handler, zenoh::Session session);

  AsyncLock lock;
  BusCallable callable;
};

struct BusCaller {
  std::string name;
  std::optional<zenoh::Session> session;

  // One query on the name with the default time-out; `done` gets the first successful reply's text or why there
  // is none (see start_query_call). NotConnected without a session.
  void start_call(std::string_view payload, CallDone done) const;
};

// The echo handler: the reply is the request itself.
QueryHandler echo_handler();

}  // namespace tryx::bus
