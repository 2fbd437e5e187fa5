// Caller and Callable: request/response calls by name, and callables that answer them.
#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

// ---- Caller ----

PyObject* caller_create(PyTypeObject*, Ref<Bus> bus, std::string name) {
  // The work waits for the Bus's lock, takes a share of its session and only then runs this
  // function. The name is owned by the lambda because the caller's arguments may be gone by that
  // time.
  return create_from_session<Caller>(*bus, [name = std::move(name)](zenoh::Session session) {
    return Caller{bus::BusCaller{name, std::move(session)}};
  });
}

// Sent at the call; the reply completes the future from the thread it arrives on.
PyObject* caller_call_text(const Caller& self, std::string_view payload) {
  // Self and the payload are borrowed, not copied, which holds only because start_call_awaitable
  // runs this lambda before the Python call returns.
  return start_call_awaitable([&self, payload](bus::CallDone done) {
    self.caller.start_call(payload, std::move(done));
  });
}

// There is no constructor: getting the session may have to wait, and create can return an
// awaitable for that.
ClassSpec caller_spec() {
  ClassSpec spec = class_spec<Caller>("Caller");
  spec.methods = {
      class_method<&caller_create>("create", {"bus", "name"}),
      method<&caller_call_text>("call_text", {"payload"}),
  };
  return spec;
}

// ---- Callable ----

PyObject* callable_create(PyTypeObject*, Ref<Bus> bus, std::string uri, std::optional<PyRef> handler) {
  // Made before the Callable exists so that the handler can be wrapped now; the same HandlerRefs
  // then moves into the object. With a separate one, the garbage collector could not reach the
  // handler through its object.
  auto handlers = std::make_shared<HandlerRefs>();
  // With no handler given, the echo handler is installed and handlers stays empty.
  bus::QueryHandler installed = handler ? text_query_handler(handlers->keep(std::move(*handler))) : bus::echo_handler();
  // Declares nothing until a start.
  return create_from_session<Callable>(*bus, [uri = std::move(uri), installed = std::move(installed),
                                              handlers = std::move(handlers)](zenoh::Session session) mutable {
    return Callable{std::make_shared<bus::CallableState>(std::move(uri), std::move(installed), std::move(session)),
                    std::move(handlers)};
  });
}

// Starts with whichever handler is installed. The coroutine shares the state, so dropping the
// Python object while this waits for the lock is harmless.
PyObject* callable_start(const Callable& self) {
  return spawn_awaitable([state = self.state]() -> asio::awaitable<Result<void, ErrorValue>> {
    auto guard = co_await state->lock.lock();
    auto started = state->callable.start();
    if (!started) co_return fail(bus_error_to_py(started.error()));
    co_return Result<void, ErrorValue>{};
  });
}

// Installs the handler and starts; a failed declaration leaves the new handler installed for a later start.
PyObject* start_with(const Callable& self, bus::QueryHandler handler) {
  return spawn_awaitable([state = self.state, handler = std::move(handler)]() mutable
                         -> asio::awaitable<Result<void, ErrorValue>> {
    // Held through the checks, the handler change and the start, so no other start can come in
    // between.
    auto guard = co_await state->lock.lock();
    auto& callable = state->callable;
    if (!callable.queryable) co_return fail(bus_error_to_py(bus::BusError::not_connected()));
    // Tested before set_handler, so a refused second run leaves the handler of the running
    // callable in place.
    if (callable.queryable->started()) co_return fail(bus_error_to_py(bus::BusError::already_started()));
    callable.queryable->set_handler(std::move(handler));
    auto started = callable.start();
    if (!started) co_return fail(bus_error_to_py(started.error()));
    co_return Result<void, ErrorValue>{};
  });
}

PyObject* callable_run(const Callable& self, PyRef handler) {
  // keep runs here, during the call, because HandlerRefs may be touched only with the interpreter
  // lock held; the coroutine gets just the native wrapper.
  return start_with(self, text_query_handler(self.handlers->keep(std::move(handler))));
}

PyObject* callable_run_json(const Callable& self, PyRef handler) {
  return start_with(self, json_query_handler(self.handlers->keep(std::move(handler))));
}

// Takes the same lock as the starts, so a query made while one is under way waits and reports its
// outcome.
PyObject* callable_is_started(const Callable& self) {
  return spawn_awaitable([state = self.state]() -> asio::awaitable<bool> {
    auto guard = co_await state->lock.lock();
    co_return state->callable.started;
  });
}

ClassSpec callable_spec() {
  ClassSpec spec = class_spec<Callable>("Callable");
  spec.methods = {
      class_method<&callable_create>("create", {"bus", "uri", optional("handler")}),
      method<&callable_start>("start"),
      method<&callable_is_started>("is_started"),
      method<&callable_run>("run", {"handler"}),
      method<&callable_run_json>("run_json", {"handler"}),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(Caller, caller_spec);
TRYX_DEFINE_CLASS(Callable, callable_spec);

}  // namespace tryx::python
