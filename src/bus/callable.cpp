// Starting callables and making calls.
#include "bus/callable.hpp"

#include "bus/query.hpp"

namespace tryx::bus {

// Ties a queryable and a session into a callable that serves only after start(), and sends a
// caller's text as one query whose outcome reaches a callback.
BusCallable::BusCallable(std::string uri, QueryHandler handler, zenoh::Session session)
    : queryable(std::in_place, std::move(uri)), session(std::move(session)) {
  queryable->set_handler(std::move(handler));
}

Result<void, BusError> BusCallable::start() {
  if (started) return fail(BusError::already_started());
  if (!queryable) return fail(BusError::not_connected());
  // Declaring comes first because the queryable's start() consumes the declaration; a refusal
  // returns with started still false, so a later call tries again.
  if (auto declared = queryable->declare(session); !declared) return declared;
  if (auto serving = queryable->start(); !serving) return serving;
  started = true;
  return {};
}

CallableState::CallableState(std::string uri, QueryHandler handler, zenoh::Session session)
    : callable(std::move(uri), std::move(handler), std::move(session)) {}

void BusCaller::start_call(std::string_view payload, CallDone done) const {
  // Here done runs on the calling thread, before start_call returns.
  if (!session) return done(fail(BusError::not_connected()));
  start_query_call(*session, name, payload, std::nullopt, std::move(done));
}

QueryHandler echo_handler() {
  return [](std::string request) -> asio::awaitable<Result<zenoh::Buffer, BusError>> {
    // An encoding failure comes back as the handler's error, not as a reply.
    co_return reply_payload(request);
  };
}

}  // namespace tryx::bus
