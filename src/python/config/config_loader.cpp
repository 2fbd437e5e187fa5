// ConfigLoader: the Python class over one configuration loader, kept behind a lock of its own.
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/fork_aware_mutex.hpp"
#include "config/loader.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter_released.hpp"
#include "python/frame/json_convert.hpp"

namespace tryx::python {

struct ConfigLoader {
  struct Guarded {
    ForkAwareMutex mutex;
    // Set when a method ended abnormally while holding the lock; stays set for the object's life.
    bool poisoned = false;
    config::ConfigLoader loader;
  };
  std::unique_ptr<Guarded> state;
  // Inherited through a fork, a loader keeps working in the copy, unless a thread of the parent's was in one of
  // its methods at the fork (reading its files, or converting a value): that thread is not there to finish or let
  // the lock go.
  std::optional<ErrorValue> refusal_in_forked_copy() const;
};

namespace {

// Holds the object's lock for one method; poisons it when an exception leaves the method.
class LoaderLock {
 public:
  explicit LoaderLock(ConfigLoader::Guarded& state)
      : state_(state), lock_(state.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {
    // The holder may be waiting for the interpreter lock (a finaliser ran Python code mid-method): wait
    // without it.
    if (!lock_.owns_lock()) without_interpreter_lock([this] { lock_.lock(); });
  }
  ~LoaderLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  bool poisoned() const { return state_.poisoned; }
  config::ConfigLoader& loader() { return state_.loader; }

 private:
  ConfigLoader::Guarded& state_;
  std::unique_lock<ForkAwareMutex> lock_;
  int exceptions_;
};

ErrorValue poisoned_error() { return runtime_error("ConfigLoader lock poisoned"); }

Result<ConfigLoader, ErrorValue> config_loader_new(PyTypeObject*, std::optional<std::string> strategy) {
  auto chosen = config::merge_strategy_from_text(strategy);
  if (!chosen) return fail(value_error(std::move(chosen).error()));
  ConfigLoader object;
  object.state = std::make_unique<ConfigLoader::Guarded>();
  object.state->loader = config::ConfigLoader(*chosen);
  return object;
}

Result<void, ErrorValue> config_loader_add_file(const ConfigLoader& self, std::string path) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return fail(poisoned_error());
  lock.loader().add_source(config::FileSource{std::move(path)});
  return {};
}

Result<void, ErrorValue> config_loader_add_directory(const ConfigLoader& self, std::string path) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return fail(poisoned_error());
  // Only existence is checked here; a path that is not a directory fails (and is skipped) at load time.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(core_error(config::ConfigError{config::ConfigError::Kind::not_found, path}));
  }
  lock.loader().add_source(config::DirectorySource{std::move(path)});
  return {};
}

PyObject* config_loader_add_inline(const ConfigLoader& self, PyRef value) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return raise(poisoned_error());
  // Converted under the lock, so a poisoned lock is reported before a bad value.
  JsonValue converted;
  if (!py_to_json_value(value.get(), converted)) return nullptr;
  lock.loader().add_source(config::InlineSource{std::move(converted)});
  Py_RETURN_NONE;
}

Result<void, ErrorValue> config_loader_discover(const ConfigLoader& self) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return fail(poisoned_error());
  lock.loader().with_default_dirs();
  return {};
}

Result<void, ErrorValue> config_loader_reset(const ConfigLoader& self) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return fail(poisoned_error());
  lock.loader().reset();
  return {};
}

// Loads (after dropping the cache when asked) and converts the value while the lock is still held. The files
// are read without the interpreter lock; other calls on this object wait for the object's lock without it too.
PyObject* load_locked(const ConfigLoader& self, bool reload) {
  LoaderLock lock(*self.state);
  if (lock.poisoned()) return raise(poisoned_error());
  auto value = [&] {
    InterpreterReleased released;
    if (reload) lock.loader().reset();
    return lock.loader().load_sync();
  }();
  if (!value) return raise(core_error(value.error()));
  return json_value_to_py(*value);
}

PyObject* config_loader_load_sync(const ConfigLoader& self) { return load_locked(self, false); }
PyObject* config_loader_reload_sync(const ConfigLoader& self) { return load_locked(self, true); }

ClassSpec config_loader_spec() {
  ClassSpec spec = class_spec<ConfigLoader>("ConfigLoader");
  spec.constructor = constructor<ConfigLoader, &config_loader_new>({optional("strategy")});
  spec.methods = {
      method<&config_loader_discover>("discover"),
      method<&config_loader_add_file>("add_file", {"path"}),
      method<&config_loader_add_directory>("add_directory", {"path"}),
      method<&config_loader_add_inline>("add_inline", {"value"}),
      method<&config_loader_reset>("reset"),
      method<&config_loader_load_sync>("load_sync"),
      method<&config_loader_reload_sync>("reload_sync"),
  };
  return spec;
}

}  // namespace

std::optional<ErrorValue> ConfigLoader::refusal_in_forked_copy() const {
  if (!state->mutex.abandoned()) return std::nullopt;
  return runtime_error(
      "a thread of the process this one was forked from was using this ConfigLoader at the fork (it held the "
      "loader's lock), so the loader may be half changed and cannot be used here; make a new ConfigLoader in this "
      "process");
}

TRYX_DEFINE_CLASS(ConfigLoader, config_loader_spec);

}  // namespace tryx::python
