// Queryable and StreamSender: answering queries on a topic with a Python handler, one reply or a stream.
#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

// Builds a queryable in two stages: creation waits for the bus session, installs a first handler
// and declares the topic, and a later start or run call begins serving. The run variants differ
// only in how they wrap the Python callable and which setter they use, and share one path that
// installs and starts under the state's lock. Coroutines hold the shared state themselves, so they
// do not depend on the Python object staying alive. While a streaming handler runs, its sender
// pushes chunks into the reply channel of that one request.
PyObject* queryable_create(PyTypeObject*, Ref<Bus> bus, std::string topic, std::optional<PyRef> handler) {
  auto handlers = std::make_shared<HandlerRefs>();
  // Without a handler the queryable echoes, so a plain start works with no Python callable at all.
  bus::QueryHandler installed = handler ? text_query_handler(handlers->keep(std::move(*handler))) : bus::echo_handler();
  return spawn_awaitable([state = bus->state, topic = std::move(topic), installed = std::move(installed),
                          handlers = std::move(handlers)]() mutable -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    auto handle = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(handle);
    auto queryable = std::make_shared<QueryableState>(topic);
    queryable->queryable.set_handler(std::move(installed));
    auto declared = queryable->queryable.declare(session);
    // On failure the state goes with the coroutine and no Python object is built.
    if (!declared) co_return fail(bus_error_to_py(declared.error()));
    co_return ObjectBuilder([queryable = std::move(queryable), handlers = std::move(handlers)]() mutable {
      return new_object<Queryable>(Queryable{std::move(queryable), std::move(handlers)});
    });
  });
}

PyObject* queryable_start(const Queryable& self) {
  return spawn_awaitable([state = self.state]() -> asio::awaitable<Result<void, ErrorValue>> {
    auto guard = co_await state->lock.lock();
    // Serves with whatever handler is installed, normally the one chosen at creation.
    auto started = state->queryable.start();
    if (!started) co_return fail(bus_error_to_py(started.error()));
    co_return Result<void, ErrorValue>{};
  });
}

// Installs a handler and starts serving; refused with AlreadyStarted once serving has begun, leaving the
// installed handlers as they were.
template <class Install>
PyObject* start_with(const Queryable& self, Install install) {
  return spawn_awaitable([state = self.state, install = std::move(install)]() mutable
                         -> asio::awaitable<Result<void, ErrorValue>> {
    auto guard = co_await state->lock.lock();
    // Checked under the same lock that covers install and start: of two concurrent run calls, the
    // first to get the lock installs and starts, and the second finds serving begun and leaves
    // that handler alone.
    if (state->queryable.started()) co_return fail(bus_error_to_py(bus::BusError::already_started()));
    install(state->queryable);
    auto started = state->queryable.start();
    if (!started) co_return fail(bus_error_to_py(started.error()));
    co_return Result<void, ErrorValue>{};
  });
}

PyObject* queryable_run(const Queryable& self, PyRef handler) {
  // The callable goes to keep at the call, before the lock is awaited, so this happens even for a
  // run that is then refused.
  return start_with(self, [handler = text_query_handler(self.handlers->keep(std::move(handler)))](bus::BusQueryable& queryable) mutable {
    queryable.set_handler(std::move(handler));
  });
}

PyObject* queryable_run_json(const Queryable& self, PyRef handler) {
  return start_with(self, [handler = json_query_handler(self.handlers->keep(std::move(handler)))](bus::BusQueryable& queryable) mutable {
    queryable.set_handler(std::move(handler));
  });
}

PyObject* queryable_run_stream(const Queryable& self, PyRef handler) {
  // Goes through the stream setter because this handler returns no reply: it sends chunks, and its
  // return value is dropped after any awaitable has been run.
  return start_with(self, [handler = stream_query_handler(self.handlers->keep(std::move(handler)))](bus::BusQueryable& queryable) mutable {
    queryable.set_stream_handler(std::move(handler));
  });
}

ClassSpec queryable_spec() {
  ClassSpec spec = class_spec<Queryable>("Queryable");
  spec.methods = {
      class_method<&queryable_create>("create", {"bus", "topic", optional("handler")}),
      method<&queryable_start>("start"),
      method<&queryable_run>("run", {"handler"}),
      method<&queryable_run_json>("run_json", {"handler"}),
      method<&queryable_run_stream>("run_stream", {"handler"}),
  };
  return spec;
}

// ---- StreamSender ----

Result<void, ErrorValue> stream_sender_send(const StreamSender& self, std::string chunk) {
  // The wait for room in the channel happens without the interpreter lock, so the handler's thread can
  // block here while the serving loop forwards the replies already queued.
  const bool queued = without_interpreter_lock([&] { return self.replies->send(std::move(chunk)); });
  // Raised inside the Python handler; if not caught there, it becomes the handler's failure and is
  // reported as a query error.
  if (!queued) return fail(runtime_error("channel closed"));
  return {};
}

// Leaves the channel untouched, so a send after close still tries to queue its chunk.
void stream_sender_close(const StreamSender&) {}

// Sets no constructor: the stream handler call makes a new sender for each request.
ClassSpec stream_sender_spec() {
  ClassSpec spec = class_spec<StreamSender>("StreamSender");
  spec.doc =
      "Python-exposed sender for streaming query replies.\n"
      "Python handlers call `sender.send(chunk)` to push replies.";
  spec.methods = {
      method<&stream_sender_send>("send", {"chunk"}),
      method<&stream_sender_close>("close"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(Queryable, queryable_spec);
TRYX_DEFINE_CLASS(StreamSender, stream_sender_spec);

}  // namespace tryx::python
