// Subscriber: texts published on one topic, one at a time, with time-outs, or through a callback loop.
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/written_json_read.hpp"
#include "python/frame/awaitable.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/json_convert.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

PyObject* subscriber_create(PyTypeObject*, Ref<Bus> bus, std::string topic) {
  return spawn_awaitable([state = bus->state, topic = std::move(topic)]() -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    auto handle = bus::bus_session_handle(state);
    zenoh::Session session = co_await std::move(handle);
    auto created = bus::BusSubscriber::create(std::move(session), topic);
    if (!created) co_return fail(bus_error_to_py(created.error()));
    auto subscriber = std::make_shared<bus::SubscriberState>(std::move(*created));
    co_return ObjectBuilder([subscriber = std::move(subscriber)]() mutable {
      return new_object<Subscriber>(Subscriber{std::move(subscriber)});
    });
  });
}

// Hands a received text back to the subscriber when it did not reach the caller; it comes first for the next
// receive.
UniqueFunction<void(AwaitableValue)> give_back_text(std::shared_ptr<bus::SubscriberState> state) {
  return [state = std::move(state)](AwaitableValue value) mutable {
    if (auto* text = std::get_if<std::optional<std::string>>(&value); text != nullptr && *text) {
      state->give_back(std::move(**text));
    }
  };
}

// The lock is held until the text is on the caller's future or given back, so the next receive (in call
// order) sees a text given back first.
std::shared_ptr<void> hold_until_delivered(AsyncLock::Guard guard) {
  return std::make_shared<AsyncLock::Guard>(std::move(guard));
}

// Receives take their place in the queue of the lock at the call, so they are served in call order.
PyObject* subscriber_recv(const Subscriber& self) {
  return spawn_awaitable([state = self.state, turn = self.state->lock.reserve()]() mutable -> asio::awaitable<Returnable> {
    // A cancellation is seen only by the waits themselves, never after a text was taken (see keep_taken_items).
    co_await keep_taken_items();
    auto acquiring = state->lock.acquire(std::move(turn));
    auto guard = co_await std::move(acquiring);
    auto receiving = state->recv();
    std::optional<std::string> text = co_await std::move(receiving);
    co_return Returnable{AwaitableValue(std::move(text)), give_back_text(state), hold_until_delivered(std::move(guard))};
  });
}

// The time-out starts once the lock is held.
asio::awaitable<std::pair<std::optional<std::string>, AsyncLock::Guard>> receive_within(
    std::shared_ptr<bus::SubscriberState> state, AsyncLock::Turn turn, std::uint64_t timeout_ms) {
  co_await keep_taken_items();
  auto acquiring = state->lock.acquire(std::move(turn));
  auto guard = co_await std::move(acquiring);
  auto receiving = state->recv_timeout(bus::wait_from_ms(timeout_ms));
  auto text = co_await std::move(receiving);
  co_return std::pair{std::move(text), std::move(guard)};
}

PyObject* subscriber_recv_with_timeout_ms(const Subscriber& self, std::uint64_t timeout_ms) {
  return spawn_awaitable([state = self.state, turn = self.state->lock.reserve(),
                          timeout_ms]() mutable -> asio::awaitable<Returnable> {
    auto receiving = receive_within(state, std::move(turn), timeout_ms);
    auto [text, guard] = co_await std::move(receiving);
    co_return Returnable{AwaitableValue(std::move(text)), give_back_text(state), hold_until_delivered(std::move(guard))};
  });
}

// What json.loads gives of a received text, read as one JSON value with its numbers as written (compact_text),
// converted on the loop's thread; None for nothing received.
ObjectBuilder json_object_of(std::optional<std::string> compact) {
  return ObjectBuilder([compact = std::move(compact)]() -> PyObject* {
    if (!compact) return Py_NewRef(Py_None);
    return json_loads(*compact);
  });
}

// A received text as its compact JSON text with numbers as written, or the reader's error.
Result<std::string, ErrorValue> compact_text(const std::string& text) {
  std::string error;
  auto compact = compact_json_text(text, kMaxJsonDepth, &error);
  if (!compact) return fail(runtime_error(error));
  return std::move(*compact);
}

PyObject* subscriber_recv_json_with_timeout_ms(const Subscriber& self, std::uint64_t timeout_ms) {
  return spawn_awaitable([state = self.state, turn = self.state->lock.reserve(),
                          timeout_ms]() mutable -> asio::awaitable<Result<Returnable, ErrorValue>> {
    auto receiving = receive_within(state, std::move(turn), timeout_ms);
    auto [text, guard] = co_await std::move(receiving);
    if (!text) co_return Returnable{AwaitableValue(json_object_of(std::nullopt)), {}, {}};
    auto compact = compact_text(*text);
    if (!compact) co_return fail(std::move(compact.error()));
    // The text is kept beside its value, to be given back as it came.
    auto give_back = [state, text = std::move(*text)](AwaitableValue) mutable { state->give_back(std::move(text)); };
    co_return Returnable{AwaitableValue(json_object_of(std::move(*compact))), std::move(give_back),
                         hold_until_delivered(std::move(guard))};
  });
}

// The argument of one callback call: the text as a str, or its JSON value as a Python object.
using MakeArgument = UniqueFunction<PyObject*()>;

// The most texts handed to the callback in one run on a user-code thread.
constexpr std::size_t kCallbackBatch = 256;

// Receives until the subscription ends, calling `callback` once per text, one at a time, in arrival order; a
// callback that returns a coroutine has it run to completion before the next text. Runs on the pool for user
// code, so the callbacks run on the thread that a text wakes. Texts already queued are
// handed over together, in one run on a user-code thread. At a failure the texts after the failing one are
// given back to the subscriber. Holds the lock for the loop's life. Once the caller cancels (`context`; the
// future counts from its cancel() on, before its done-callback has run), no further call starts and the texts
// taken but not handed over are given back, in order, before the lock goes.
template <class Convert>
asio::awaitable<Result<ObjectBuilder, ErrorValue>> callback_loop(std::shared_ptr<bus::SubscriberState> state,
                                                                 std::shared_ptr<PyRef> callback, Convert convert,
                                                                 AwaitableContext context) {
  // A cancellation is seen by the waits and by the calls' stop below, never between a receive and the calls,
  // where the texts taken would be lost (see keep_taken_items).
  co_await keep_taken_items();
  auto guard = co_await state->lock.lock();
  while (!context.cancelled()) {
    auto receiving = state->recv();
    auto text = co_await std::move(receiving);
    // The end of the subscription, or a cancelled wait (the future then takes nothing).
    if (!text) break;
    std::vector<std::string> texts;
    texts.push_back(std::move(*text));
    while (texts.size() < kCallbackBatch) {
      auto more = state->try_recv();
      if (!more) break;
      texts.push_back(std::move(*more));
    }
    // Converted up front; a text that does not convert ends the loop after the ones before it were handed over.
    // The arguments read the texts where they lie (`texts` outlives the calls), so a text not used can still be
    // given back.
    std::vector<MakeArgument> arguments;
    std::optional<ErrorValue> conversion_error;
    std::size_t converted = 0;
    for (; converted < texts.size(); ++converted) {
      Result<MakeArgument, ErrorValue> argument = convert(texts[converted]);
      if (!argument) {
        conversion_error = std::move(argument.error());
        break;
      }
      arguments.push_back(std::move(*argument));
    }
    auto give_back_from = [&](std::size_t first) {
      for (std::size_t i = texts.size(); i > first; --i) state->give_back(std::move(texts[i - 1]));
    };
    // Named function objects (the co_await rule in common/runtime.hpp).
    UniqueFunction<PyObject*(std::size_t)> make_argument([&arguments](std::size_t i) -> PyObject* {
      return arguments[i]();
    });
    UniqueFunction<bool()> cancelled([&context] { return context.cancelled_by_now(); });
    auto calling =
        call_python_callback_each(*callback, arguments.size(), std::move(make_argument), std::move(cancelled));
    CallsMade made = co_await std::move(calling);
    if (made.failure) {
      give_back_from(made.returned + 1);
      co_return raise_python_error(std::move(*made.failure));
    }
    if (made.returned < arguments.size()) {
      give_back_from(made.returned);
      break;
    }
    if (conversion_error) {
      give_back_from(converted + 1);
      co_return fail(std::move(*conversion_error));
    }
  }
  co_return ObjectBuilder([] { return PyTuple_New(0); });
}

PyObject* subscriber_run(const Subscriber& self, PyRef callback) {
  auto shared = self.handlers->keep(std::move(callback));
  return spawn_awaitable(
      [state = self.state, callback = std::move(shared)](const AwaitableContext& context) {
        auto convert = [](const std::string& text) -> Result<MakeArgument, ErrorValue> {
          return MakeArgument([&text] { return str_from_utf8(text); });
        };
        return callback_loop(state, callback, convert, context);
      },
      shared_runtime().user_code());
}

PyObject* subscriber_run_json(const Subscriber& self, PyRef callback) {
  auto shared = self.handlers->keep(std::move(callback));
  return spawn_awaitable(
      [state = self.state, callback = std::move(shared)](const AwaitableContext& context) {
        auto convert = [](const std::string& text) -> Result<MakeArgument, ErrorValue> {
          auto compact = compact_text(text);
          if (!compact) return fail(std::move(compact.error()));
          return MakeArgument([compact = std::move(*compact)] { return json_loads(compact); });
        };
        return callback_loop(state, callback, convert, context);
      },
      shared_runtime().user_code());
}

ClassSpec subscriber_spec() {
  ClassSpec spec = class_spec<Subscriber>("Subscriber");
  spec.methods = {
      class_method<&subscriber_create>("create", {"bus", "topic"}),
      method<&subscriber_recv>("recv"),
      method<&subscriber_recv_with_timeout_ms>("recv_with_timeout_ms", {"timeout_ms"}),
      method<&subscriber_recv_json_with_timeout_ms>("recv_json_with_timeout_ms", {"timeout_ms"}),
      method<&subscriber_run>("run", {"callback"}),
      method<&subscriber_run_json>("run_json", {"callback"}),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(Subscriber, subscriber_spec);

}  // namespace tryx::python
