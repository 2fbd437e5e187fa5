// The StreamIterator class: the asynchronous iterator over the chunks of one streamed agent run.
#pragma once

#include <memory>

#include "agent/stream_run.hpp"
#include "python/frame/classes.hpp"

namespace tryx::python {

// Made only by Agent.stream. Shares the receiving end with its pending __anext__ calls; releasing the last
// holder stops the run at its next chunk.
struct StreamIterator {
  std::shared_ptr<agent::ChunkReceiver> receiver;
  static constexpr bool frozen = true;
};

TRYX_DECLARE_CLASS(StreamIterator);

}  // namespace tryx::python
