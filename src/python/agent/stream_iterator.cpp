// StreamIterator: each __anext__ is an awaitable that takes the next chunk off the run's channel.
#include "python/agent/stream_iterator.hpp"

#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"

namespace tryx::python {
namespace {

PyObject* stream_iterator_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_iterator_anext(const StreamIterator& self) {
  return spawn_awaitable([receiver = self.receiver]() -> asio::awaitable<Result<std::string, ErrorValue>> {
    agent::Received received = co_await receiver->receive();
    if (auto* chunk = std::get_if<agent::Chunk>(&received)) {
      if (!*chunk) co_return fail(runtime_error(std::move(chunk->error())));
      co_return std::move(chunk->value());
    }
    if (std::get<agent::ChunkEnd>(received) == agent::ChunkEnd::complete) {
      co_return fail(stop_async_iteration("Stream complete"));
    }
    co_return fail(stop_async_iteration("Stream exhausted"));
  });
}

ClassSpec stream_iterator_spec() {
  ClassSpec spec = class_spec<StreamIterator>("StreamIterator");
  spec.doc =
      "Async iterator that yields tokens from the agent stream.\n"
      "Implements Python's async iteration protocol (__anext__).";
  spec.slots = {
      unary_slot<Py_am_aiter, &stream_iterator_aiter>(),
      unary_slot<Py_am_anext, &stream_iterator_anext>(),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(StreamIterator, stream_iterator_spec);

}  // namespace tryx::python
