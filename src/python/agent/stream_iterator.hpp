// The StreamIterator class: the asynchronous iterator over the chunks of one streamed agent run.
#pragma once

#include <memory>

#include "agent/stream_run.hpp"
#include "common/async_lock.hpp"
#include "python/frame/classes.hpp"

namespace tryx::python {

// Made only by Agent.stream. Shares the receiving end with its pending __anext__ calls; releasing the last
// holder stops the run at its next chunk. Calls take their turn at the call and keep it until their chunk is
// on their future or given back, so they are served in call order and a chunk given back comes next.
struct StreamIterator {
  std::shared_ptr<agent::ChunkReceiver> receiver;
  std::shared_ptr<AsyncLock> turns = std::make_shared<AsyncLock>();
  static constexpr bool frozen = true;
  // Its chunks come from a run on the parent's threads: in a forked copy every call fails at once.
  static std::optional<ErrorValue> refusal_in_forked_copy() {
    return runtime_error("the stream was started before this process was forked and belongs to the process that "
                         "started it; start it again in this process");
  }
};

TRYX_DECLARE_CLASS(StreamIterator);

}  // namespace tryx::python
