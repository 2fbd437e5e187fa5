// StreamIterator: each __anext__ is an awaitable that takes the next chunk off the run's channel.
#include "python/agent/stream_iterator.hpp"

#include <string>
#include <utility>

#include "python/frame/awaitable.hpp"
#include "python/frame/frame.hpp"

namespace tryx::python {
namespace {

PyObject* stream_iterator_aiter(PyObject* self) { return Py_NewRef(self); }

// A chunk taken for a call whose caller gave up first goes back in front of the others (see Returnable).
PyObject* stream_iterator_anext(const StreamIterator& self) {
  return spawn_awaitable([receiver = self.receiver, turns = self.turns,
                          turn = self.turns->reserve()]() mutable -> asio::awaitable<Result<Returnable, ErrorValue>> {
    // A cancellation is seen only by the waits themselves, never after a chunk was taken.
    co_await keep_taken_items();
    auto acquiring = turns->acquire(std::move(turn));
    auto guard = co_await std::move(acquiring);
    agent::Received received = co_await receiver->receive();
    if (auto* chunk = std::get_if<agent::Chunk>(&received)) {
      if (!*chunk) co_return fail(runtime_error(std::move(chunk->error())));
      auto give_back = [receiver](AwaitableValue value) {
        if (auto* text = std::get_if<std::string>(&value)) receiver->give_back(agent::Chunk(std::move(*text)));
      };
      co_return Returnable{AwaitableValue(std::move(chunk->value())), std::move(give_back),
                           std::make_shared<AsyncLock::Guard>(std::move(guard))};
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
