// BusConfig and Bus: session settings, opening sessions, and publishing through a Bus.
#include "python/bus/bus.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/json_convert.hpp"

namespace tryx::python {

ObjectBuilder raise_python_error(PythonError error) {
  return ObjectBuilder([error = std::move(error)]() mutable -> PyObject* {
    if (PyObject* exception = error.exception.get()) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    } else {
      PyErr_SetString(PyExc_RuntimeError, error.text.c_str());
    }
    return nullptr;
  });
}

QueryableState::QueryableState(std::string key) : queryable(std::move(key)) {}

namespace {

// ---- BusConfig ----

// `mode` may be left out (then "peer") but, unlike the other three, not given as None.
Result<BusConfig, Raised> bus_config_new(PyTypeObject*, PyRef mode, std::optional<std::vector<std::string>> connect,
                                         std::optional<std::vector<std::string>> listen,
                                         std::optional<std::string> peer) {
  BusConfig config;
  if (mode && !FromPy<std::string>::convert(mode.get(), config.mode)) {
    wrap_argument_error("mode");
    return fail(Raised{});
  }
  config.connect = std::move(connect);
  config.listen = std::move(listen);
  config.peer = std::move(peer);
  return config;
}

ClassSpec bus_config_spec() {
  ClassSpec spec = class_spec<BusConfig>("BusConfig");
  spec.constructor = constructor<BusConfig, &bus_config_new>(
      {Param{"mode", "..."}, optional("connect"), optional("listen"), optional("peer")});
  spec.properties = {
      field<&BusConfig::mode>("mode"),
      field<&BusConfig::connect>("connect"),
      field<&BusConfig::listen>("listen"),
      field<&BusConfig::peer>("peer"),
  };
  return spec;
}

// ---- Bus ----

// Without a configuration the files are read here, on the caller's thread, before the awaitable exists; the
// interpreter lock is let go meanwhile, so that a slow file system stalls only the calling thread.
bus::BusConfig bus_settings_from_files() {
  InterpreterReleased released;
  return bus::bus_config_from_files();
}

PyObject* bus_create(PyTypeObject*, std::optional<Ref<BusConfig>> config) {
  bus::BusConfig settings = config ? (*config)->settings() : bus_settings_from_files();
  return spawn_awaitable([settings = std::move(settings)]() -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    // Opening blocks while the layer connects: done on the blocking pool.
    auto open = [&settings] { return bus::open_bus_session(settings); };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return fail(bus_error_to_py(opened.error()));
    auto state = std::make_shared<bus::BusState>(std::move(*opened));
    co_return ObjectBuilder([state = std::move(state)]() mutable { return new_object<Bus>(Bus{std::move(state)}); });
  });
}

// The topic and payload are read where they lie (the call's arguments) when the publish completes at the call,
// and copied only for a publish that has to wait for its turn.
PyObject* publish_through_bus(const Bus& self, std::string_view topic, std::string_view payload) {
  // Publishes through one Bus take turns: the lock is held for the whole publish. When it is free the
  // publish completes at the call and the future comes back resolved.
  if (auto guard = self.state->lock.try_lock()) {
    const bus::BusSession& session = self.state->session;
    auto work = [&session, topic, payload]() -> Result<void, ErrorValue> {
      // On the loop's thread: a local subscriber served by this loop must not be waited for.
      zenoh::NoWaitDeliveries no_wait;
      auto published = session.publish(topic, payload);
      if (!published) return fail(bus_error_to_py(published.error()));
      return {};
    };
    return resolved_awaitable(std::move(work), payload.size() >= kLargePublish);
  }
  return spawn_awaitable([state = self.state, topic = std::string(topic),
                          payload = std::string(payload)]() -> asio::awaitable<Result<void, ErrorValue>> {
    // Publishes through one Bus take turns: the lock is held for the whole publish.
    auto guard = co_await state->lock.lock();
    auto published = state->session.publish(topic, payload);
    if (!published) co_return fail(bus_error_to_py(published.error()));
    co_return Result<void, ErrorValue>{};
  });
}

PyObject* bus_publish_text(const Bus& self, std::string_view topic, std::string_view payload) {
  return publish_through_bus(self, topic, payload);
}

PyObject* bus_publish_json(const Bus& self, std::string_view topic, JsonText data) {
  return publish_through_bus(self, topic, data.text);
}

ClassSpec bus_spec() {
  ClassSpec spec = class_spec<Bus>("Bus");
  spec.methods = {
      class_method<&bus_create>("create", {optional("config")}),
      method<&bus_publish_text>("publish_text", {"topic", "payload"}),
      method<&bus_publish_json>("publish_json", {"topic", "data"}),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(BusConfig, bus_config_spec);
TRYX_DEFINE_CLASS(Bus, bus_spec);

}  // namespace tryx::python
