// The bus classes' native values, shared by the class groups that take a Bus or make these objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus_config.hpp"
#include "bus/callable.hpp"
#include "bus/publisher.hpp"
#include "bus/query.hpp"
#include "bus/queryable.hpp"
#include "bus/session.hpp"
#include "bus/subscriber.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/error_value.hpp"

namespace tryx::python {

// The RuntimeError of a bus failure: its display text.
inline ErrorValue bus_error_to_py(const bus::BusError& error) { return runtime_error(error.display()); }

// The error every call on a bus object inherited through a fork raises in the copy: `kind`'s error with the
// messaging layer's text (what the object would send or receive needs threads that only the parent has).
inline std::optional<ErrorValue> refused_in_copy(bus::BusError (*kind)(std::string)) {
  return bus_error_to_py(kind(zenoh::started_before_fork_error().message));
}

// BusConfig: a plain settings record read and written through its four properties.
struct BusConfig {
  std::string mode = "peer";
  std::optional<std::vector<std::string>> connect;
  std::optional<std::vector<std::string>> listen;
  std::optional<std::string> peer;

  bus::BusConfig settings() const { return {mode, connect, listen, peer}; }
  static constexpr bool works_in_forked_copy = true;
};

// The Python handlers and callbacks that an object has installed, shared with the native handlers that call
// them. The garbage collector reaches them through the object, so a handler that refers back to its object
// forms a cycle that it can free; clearing drops them (a native handler then finds none and fails cleanly).
// Touched only with the interpreter lock held.
struct HandlerRefs {
  std::vector<std::shared_ptr<PyRef>> refs;

  std::shared_ptr<PyRef> keep(PyRef handler) {
    auto shared = std::make_shared<PyRef>(std::move(handler));
    refs.push_back(shared);
    return shared;
  }
  int traverse(visitproc visit, void* arg) const {
    for (const auto& ref : refs) {
      if (int error = ref->visit(visit, arg)) return error;
    }
    return 0;
  }
  void clear() {
    for (auto& ref : refs) ref->reset();
    refs.clear();
  }
};

// Bus: its session behind the Bus's lock. Releasing the last share of a session closes it, which blocks.
struct Bus {
  std::shared_ptr<bus::BusState> state;
  static constexpr bool release_without_gil = true;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

struct Publisher {
  bus::BusPublisher publisher;
  static constexpr bool release_without_gil = true;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

struct Subscriber {
  std::shared_ptr<bus::SubscriberState> state;
  std::shared_ptr<HandlerRefs> handlers = std::make_shared<HandlerRefs>();
  static constexpr bool release_without_gil = true;
  int traverse(visitproc visit, void* arg) const { return handlers->traverse(visit, arg); }
  void clear() { handlers->clear(); }
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::subscriber); }
};

struct Query {
  bus::BusQuery query;
  static constexpr bool release_without_gil = true;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

struct QueryStreamIterator {
  std::shared_ptr<bus::QueryStream> stream;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::query); }
};

// The record of a Queryable behind the lock that its starts take turns through.
struct QueryableState {
  explicit QueryableState(std::string key);

  AsyncLock lock;
  bus::BusQueryable queryable;
};

struct Queryable {
  std::shared_ptr<QueryableState> state;
  std::shared_ptr<HandlerRefs> handlers = std::make_shared<HandlerRefs>();
  static constexpr bool release_without_gil = true;
  int traverse(visitproc visit, void* arg) const { return handlers->traverse(visit, arg); }
  void clear() { handlers->clear(); }
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

// One sending end of a streamed query's reply channel, handed to a streaming handler.
struct StreamSender {
  std::shared_ptr<bus::ReplyChannel> replies;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

struct Caller {
  bus::BusCaller caller;
  static constexpr bool release_without_gil = true;
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

struct Callable {
  std::shared_ptr<bus::CallableState> state;
  std::shared_ptr<HandlerRefs> handlers = std::make_shared<HandlerRefs>();
  static constexpr bool release_without_gil = true;
  int traverse(visitproc visit, void* arg) const { return handlers->traverse(visit, arg); }
  void clear() { handlers->clear(); }
  static std::optional<ErrorValue> refusal_in_forked_copy() { return refused_in_copy(&bus::BusError::session); }
};

TRYX_DECLARE_CLASS(BusConfig);
TRYX_DECLARE_CLASS(Bus);
TRYX_DECLARE_CLASS(Publisher);
TRYX_DECLARE_CLASS(Subscriber);
TRYX_DECLARE_CLASS(Query);
TRYX_DECLARE_CLASS(QueryStreamIterator);
TRYX_DECLARE_CLASS(Queryable);
TRYX_DECLARE_CLASS(StreamSender);
TRYX_DECLARE_CLASS(Caller);
TRYX_DECLARE_CLASS(Callable);

// Publishes of at least this many bytes run with the interpreter lock released (their copies take a while);
// smaller ones keep it, which costs less than handing it over.
inline constexpr std::size_t kLargePublish = 64 * 1024;

// Starts a call on the caller's thread (an event loop's): a queryable of this process served by that loop must
// not be waited for, so its deliveries never wait for room. The reply text, or its error as RuntimeError, goes
// to the completion.
template <class Start>
PyObject* start_call_awaitable(Start start) {
  return callback_awaitable([&start](AwaitableCompletion completion) {
    zenoh::NoWaitDeliveries no_wait;
    start([completion = std::move(completion)](Result<std::string, bus::BusError> reply) {
      if (!reply) return completion(fail(bus_error_to_py(reply.error())));
      completion(AwaitableValue(std::move(*reply)));
    });
  });
}

// The failure of a Python callback as the awaitable's outcome: the callback's own exception object when
// there is one, else a RuntimeError with its text. Made on the completion thread with the interpreter lock.
ObjectBuilder raise_python_error(PythonError error);

// The work of a create method that cannot fail: takes a share of the Bus's session (waiting for its lock) and
// resolves to a new object of class T around the native value `make(session)`.
template <class T, class Make>
PyObject* create_from_session(const Bus& bus, Make make) {
  return spawn_awaitable([state = bus.state, make = std::move(make)]() mutable -> asio::awaitable<ObjectBuilder> {
    auto handle = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(handle);
    co_return ObjectBuilder([value = make(std::move(session))]() mutable { return new_object<T>(std::move(value)); });
  });
}

// The handlers that wrap Python callables for queryables and callables (shared by both classes).
bus::QueryHandler text_query_handler(std::shared_ptr<PyRef> handler);
bus::QueryHandler json_query_handler(std::shared_ptr<PyRef> handler);
bus::StreamQueryHandler stream_query_handler(std::shared_ptr<PyRef> handler);

}  // namespace tryx::python
