// Query and QueryStreamIterator: one text out, the first reply back, or every reply as an async iterator.
#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

PyObject* query_create(PyTypeObject*, Ref<Bus> bus, std::string topic) {
  return create_from_session<Query>(*bus, [topic = std::move(topic)](zenoh::Session session) {
    return Query{bus::BusQuery{topic, std::move(session)}};
  });
}

std::string query_topic(const Query& self) { return self.query.topic; }

// Sent at the call; the reply completes the future from the thread it arrives on.
PyObject* query_query_text(const Query& self, std::string_view payload) {
  return start_call_awaitable([&self, payload](bus::CallDone done) {
    self.query.start_call(payload, std::nullopt, std::move(done));
  });
}

PyObject* query_query_text_timeout_ms(const Query& self, std::string_view payload, std::uint64_t timeout_ms) {
  return start_call_awaitable([&self, payload, timeout_ms](bus::CallDone done) {
    self.query.start_call(payload, bus::query_timeout_from_ms(timeout_ms), std::move(done));
  });
}

PyObject* query_stream_text(const Query& self, std::string payload) {
  return spawn_awaitable([query = self.query,
                          payload = std::move(payload)]() -> asio::awaitable<Result<ObjectBuilder, ErrorValue>> {
    auto stream = query.stream(payload);
    if (!stream) {
      // A text that cannot be encoded is reported by the encoder's text alone.
      const auto& error = stream.error();
      if (error.kind() == bus::BusError::Kind::serialization) co_return fail(runtime_error(error.detail()));
      co_return fail(bus_error_to_py(error));
    }
    co_return ObjectBuilder([stream = std::move(*stream)]() mutable {
      return new_object<QueryStreamIterator>(QueryStreamIterator{std::move(stream)});
    });
  });
}

ClassSpec query_spec() {
  ClassSpec spec = class_spec<Query>("Query");
  spec.methods = {
      class_method<&query_create>("create", {"bus", "topic"}),
      stored_value_method<&query_topic>("topic"),
      method<&query_query_text>("query_text", {"payload"}),
      method<&query_query_text_timeout_ms>("query_text_timeout_ms", {"payload", "timeout_ms"}),
      method<&query_stream_text>("stream_text", {"payload"}),
  };
  return spec;
}

// ---- QueryStreamIterator ----

PyObject* query_stream_aiter(PyObject* self) { return Py_NewRef(self); }

// Calls take their place at the call, so concurrent calls are served in call order; a reply taken for a call
// whose future was cancelled first is given back for the next call.
PyObject* query_stream_anext(const QueryStreamIterator& self) {
  return spawn_awaitable([stream = self.stream,
                          turn = self.stream->reserve()]() mutable -> asio::awaitable<Result<Returnable, ErrorValue>> {
    co_await keep_taken_items();
    auto taking = stream->next(std::move(turn));
    auto [next, guard] = co_await std::move(taking);
    switch (next.status) {
      case bus::QueryStream::Status::text: {
        auto give_back = [stream](AwaitableValue value) mutable {
          if (auto* text = std::get_if<std::string>(&value)) stream->give_back(std::move(*text));
        };
        co_return Returnable{AwaitableValue(std::move(next.text)), std::move(give_back),
                             std::make_shared<AsyncLock::Guard>(std::move(guard))};
      }
      case bus::QueryStream::Status::error:
        co_return fail(runtime_error(std::move(next.text)));
      case bus::QueryStream::Status::complete:
        co_return fail(stop_async_iteration("Stream complete"));
      case bus::QueryStream::Status::exhausted:
        break;
    }
    co_return fail(stop_async_iteration("Stream exhausted"));
  });
}

ClassSpec query_stream_iterator_spec() {
  ClassSpec spec = class_spec<QueryStreamIterator>("QueryStreamIterator");
  spec.doc = "Async iterator that yields query results one at a time.";
  spec.slots = {
      unary_slot<Py_am_aiter, &query_stream_aiter>(),
      unary_slot<Py_am_anext, &query_stream_anext>(),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(Query, query_spec);
TRYX_DEFINE_CLASS(QueryStreamIterator, query_stream_iterator_spec);

}  // namespace tryx::python
