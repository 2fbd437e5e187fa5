// The streaming run of an agent, and the bounded chunk channel through which its output reaches a reader.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent/agent.hpp"
#include "common/result.hpp"
#include "llm/message.hpp"
#include "react/agent_error.hpp"

namespace tryx::agent {

// One piece of a streamed run as a reader sees it: a success text or an error text.
using Chunk = Result<std::string, std::string>;

// What a reader gets from the channel.
enum class ChunkEnd {
  complete,   // the first report of the end: the sender finished and every chunk was taken
  exhausted,  // every later report
};
using Received = std::variant<ChunkEnd, Chunk>;

namespace detail {
class ChunkQueue;
}

// The sending end of a chunk channel (one producer). Dropping it ends the stream for the reader once the
// queued chunks are taken.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::ChunkQueue> queue) : queue_(std::move(queue)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&&) noexcept = default;
  ~ChunkSender();

  // Waits while the channel is full. False (the chunk dropped) once the receiving end is gone.
  asio::awaitable<bool> send(Chunk chunk);

 private:
  std::shared_ptr<detail::ChunkQueue> queue_;
};

// The receiving end; shared by the reader's pending calls, which are served in the order they began to wait,
// one chunk each. Dropping the last holder tells the sender, whose next send (or the one waiting) fails.
class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueue> queue) : queue_(std::move(queue)) {}
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver();

  // The next chunk, or the end (complete the first time, exhausted after). Waits while the channel is empty.
  asio::awaitable<Received> receive();
  // Puts back a chunk that was received but could not reach the reader, ahead of the others; any thread.
  void give_back(Chunk chunk);
  // `gone` runs once when the receiver is dropped (on the dropping thread; it must not block): the producer
  // can stop at once instead of at its next send.
  void on_drop(std::function<void()> gone) { on_drop_ = std::move(gone); }

 private:
  std::shared_ptr<detail::ChunkQueue> queue_;
  std::function<void()> on_drop_;
};

// A connected pair with room for `capacity` chunks.
std::pair<ChunkSender, std::shared_ptr<ChunkReceiver>> make_chunk_channel(std::size_t capacity = 32);

// The chunk of one stream event: a text piece as it stands; a thinking piece as {"text":…,"type":"thinking"};
// a tool call as {"args":…,"id":…|null,"name":…,"type":"tool_call"} (compact JSON, the arguments' numbers as
// written); an error as its display text. Done and Stopped give none.
std::optional<Chunk> chunk_of(const react::AgentStreamEvent& event);

// Takes one event of a streamed run and answers whether the consumer wants more; false ends the run where it
// stands. The event lives until the answer.
using EventSink = std::function<asio::awaitable<bool>(const react::AgentStreamEvent&)>;

// One streamed run of a task on an agent value. start() prepares it at once: it takes the agent's cached
// engine and tool snapshot (or builds them) and moves the agent's messages into the run, so the agent's own
// conversation is empty while the run is in progress. pump() then drives the agentic loop, passing every
// event through the agent's plugins to the sink.
//
// However the run ends (read to the end, stopped by the sink at Done or anywhere else, failed, or dropped
// before or while it pumps) its conversation, with the task and everything the loop appended, goes back
// into the agent value. Only a run whose loop reached its end with the sink still reading also stores the
// token usage and tool-call count, fires OnComplete and returns the engine and snapshot to the agent's slots.
class StreamRun {
 public:
  static std::unique_ptr<StreamRun> start(std::shared_ptr<Agent> agent, std::string task);
  ~StreamRun();
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  // At most once. A failure of the loop fires OnError: Abort turns it into Done, otherwise the sink gets
  // Error with AgentError::Session carrying the failure's display text. An engine that could not be built
  // gives one Error event.
  asio::awaitable<void> pump(EventSink sink);

  // Not for direct use: runs are made by start().
  StreamRun(std::shared_ptr<Agent> agent, std::string task);

 private:
  asio::awaitable<bool> forward(const react::LoopEvent& event);
  void write_back();
  void complete();

  std::shared_ptr<Agent> agent_;
  std::string task_;
  std::optional<react::AgentError> build_error_;
  std::unique_ptr<react::ReActEngine> engine_;
  llm::ToolSnapshot snapshot_;
  llm::Context context_;
  bool written_back_ = false;
  EventSink sink_;
};

// Runs the task on the agent value (a per-call copy) and sends one chunk per event (chunk_of) until the run
// ends, the sink-side receiver goes away, or Done or Stopped arrives; the copy is released at the end.
asio::awaitable<void> stream_to_chunks(std::shared_ptr<Agent> agent, std::string task, ChunkSender sender);

}  // namespace tryx::agent
