// The chunk channel between a streamed run and its reader, and the chunk form of stream events.
#include "agent/stream_run.hpp"

#include <algorithm>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agentic_loop.hpp"
#include "common/json.hpp"
#include "logging/log.hpp"
#include "react/engine_steps.hpp"

namespace tryx::agent {
namespace detail {

// Guards the chunks and the waiting parties with one mutex; a waiter is resumed by posting its handler to
// its own executor, outside the mutex. A waiting reader whose task is cancelled leaves the queue of
// readers without taking a chunk; the producer waits until there is room or nobody reads.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  asio::awaitable<bool> send(Chunk chunk) {
    for (;;) {
      Resume wake;
      {
        std::unique_lock lock(mutex_);
        if (receiver_gone_) co_return false;
        wake = hand_to_reader(chunk);
        if (!wake && chunks_.size() < capacity_) {
          chunks_.push_back(std::move(chunk));
          co_return true;
        }
      }
      if (wake) {
        wake();
        co_return true;
      }
      auto park = [this](Resume resume) -> bool {
        if (receiver_gone_ || chunks_.size() < capacity_ || !readers_.empty()) return false;
        sender_waiting_ = std::move(resume);
        return true;
      };
      co_await suspend(park, [] { return false; });
    }
  }

  asio::awaitable<Received> receive() {
    Reader reader;
    Resume wake_sender;
    {
      std::unique_lock lock(mutex_);
      if (!chunks_.empty()) {
        Chunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        wake_sender = std::move(sender_waiting_);
        lock.unlock();
        if (wake_sender) wake_sender();
        co_return Received(std::move(chunk));
      }
      if (sender_done_) co_return Received(end_report());
    }
    // A task that does not end at every resumption (the Python iterator's) may have been cancelled on its way
    // here, while no wait of its own was there to be told: it must not start one now, or it waits for a chunk
    // that may never come. The check and the wait's cancellation handler are set on the task's strand
    // without a suspension between them, so no cancellation falls in the gap.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
    auto park = [this, &reader](Resume resume) -> bool {
      if (!chunks_.empty() || sender_done_) return false;
      reader.resume = std::move(resume);
      readers_.push_back(&reader);
      return true;
    };
    // Called under the mutex when the waiting task is cancelled: true when the reader was still waiting.
    auto withdraw = [this, reader_address = &reader]() -> bool {
      auto found = std::find(readers_.begin(), readers_.end(), reader_address);
      if (found == readers_.end()) return false;
      readers_.erase(found);
      return true;
    };
    co_await suspend(park, withdraw);
    if (reader.outcome) co_return std::move(*reader.outcome);
    // Woken without a chunk handed over (cancelled, or nothing was there): a cancelled task ends here, also
    // one that does not end at its waits by itself; any other tries again.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    co_return co_await receive();
  }

  // A chunk that a reader took but could not hand over: to the first waiting reader, else first in the queue
  // (beyond its room if need be).
  void give_back(Chunk chunk) {
    Resume wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return;
      wake = hand_to_reader(chunk);
      if (!wake) chunks_.push_front(std::move(chunk));
    }
    if (wake) wake();
  }

  void finish_sending() {
    std::deque<Reader*> readers;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      // Readers wait only on an empty channel, so each is told of the end.
      readers.swap(readers_);
      for (Reader* reader : readers) reader->outcome.emplace(end_report());
    }
    for (Reader* reader : readers) std::move(reader->resume)();
  }

  void drop_receiver() {
    Resume wake;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      chunks_.clear();
      wake = std::move(sender_waiting_);
    }
    if (wake) wake();
  }

 private:
  using Resume = std::function<void()>;
  struct Reader {
    std::optional<Received> outcome;
    Resume resume;
  };

  // Called with the mutex held: gives the chunk to the first waiting reader and answers that reader's resumer;
  // answers nothing, and leaves the chunk, when no reader waits.
  Resume hand_to_reader(Chunk& chunk) {
    if (readers_.empty()) return nullptr;
    Reader* reader = readers_.front();
    readers_.pop_front();
    reader->outcome.emplace(std::move(chunk));
    return std::move(reader->resume);
  }

  // Called with the mutex held.
  ChunkEnd end_report() {
    if (end_reported_) return ChunkEnd::exhausted;
    end_reported_ = true;
    return ChunkEnd::complete;
  }

  // Suspends unless `park` (called under the mutex with the resumer) answers false; resumes at once then.
  // When the waiting task is cancelled and `withdraw` (under the mutex) finds the waiter still parked, the
  // waiter is resumed without an outcome. The resumer clears the cancellation slot before it resumes, on
  // the waiter's own executor, never inside the cancellation handler.
  template <class Park, class Withdraw>
  asio::awaitable<void> suspend(Park& park, Withdraw withdraw) {
    auto initiate = [this, &park, &withdraw](auto handler) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto shared = std::make_shared<Handler>(std::move(handler));
      Resume resume = [shared]() {
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared]() {
          asio::get_associated_cancellation_slot(*shared).clear();
          std::move(*shared)();
        });
      };
      std::unique_lock lock(mutex_);
      if (park(resume)) {
        if (slot.is_connected()) {
          slot.assign([this, withdraw, resume](asio::cancellation_type) mutable {
            bool withdrawn = false;
            {
              std::lock_guard guard(mutex_);
              withdrawn = withdraw();
            }
            if (withdrawn) resume();
          });
        }
        return;
      }
      lock.unlock();
      resume();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  }

  std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t capacity_;
  std::deque<Reader*> readers_;
  Resume sender_waiting_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  bool end_reported_ = false;
};

}  // namespace detail

ChunkSender::~ChunkSender() {
  if (queue_) queue_->finish_sending();
}

asio::awaitable<bool> ChunkSender::send(Chunk chunk) { co_return co_await queue_->send(std::move(chunk)); }

ChunkReceiver::~ChunkReceiver() {
  queue_->drop_receiver();
  if (on_drop_) on_drop_();
}

asio::awaitable<Received> ChunkReceiver::receive() { co_return co_await queue_->receive(); }

void ChunkReceiver::give_back(Chunk chunk) { queue_->give_back(std::move(chunk)); }

std::pair<ChunkSender, std::shared_ptr<ChunkReceiver>> make_chunk_channel(std::size_t capacity) {
  auto queue = std::make_shared<detail::ChunkQueue>(capacity);
  return {ChunkSender(queue), std::make_shared<ChunkReceiver>(queue)};
}

std::optional<Chunk> chunk_of(const react::AgentStreamEvent& event) {
  if (const auto* text = std::get_if<react::TextStreamEvent>(&event)) return Chunk(text->text);
  if (const auto* thinking = std::get_if<react::ThinkingStreamEvent>(&event)) {
    JsonValue value = JsonValue::object();
    value["text"] = thinking->text;
    value["type"] = "thinking";
    return Chunk(to_json_text(value));
  }
  if (const auto* call = std::get_if<react::ToolCallStreamEvent>(&event)) {
    return Chunk(react::tool_call_event_text(*call));
  }
  if (const auto* error = std::get_if<react::AgentErrorStreamEvent>(&event)) {
    return Chunk(fail(error->error.display()));
  }
  return std::nullopt;
}

StreamRun::StreamRun(std::shared_ptr<Agent> agent, std::string task)
    : agent_(std::move(agent)), task_(std::move(task)), context_(llm::Context::create()) {}

std::unique_ptr<StreamRun> StreamRun::start(std::shared_ptr<Agent> agent, std::string task) {
  auto run = std::make_unique<StreamRun>(std::move(agent), std::move(task));
  Agent& source = *run->agent_;
  {
    std::lock_guard lock(source.engine_mutex);
    run->engine_ = std::move(source.engine_slot);
  }
  if (!run->engine_) {
    auto built = build_engine(source);
    if (!built) {
      run->build_error_ = std::move(built).error();
      run->written_back_ = true;  // nothing was taken from the agent
      return run;
    }
    run->engine_ = std::move(built).value();
  }
  std::optional<llm::ToolSnapshot> snapshot;
  {
    std::lock_guard lock(source.tool_snapshot_mutex);
    snapshot.swap(source.tool_snapshot_slot);
  }
  run->snapshot_ = snapshot ? std::move(*snapshot) : tool_snapshot(source);
  std::vector<llm::LlmMessage> messages;
  {
    auto [lock, context] = source.lock_context();
    messages = context.take_messages();
  }
  run->context_.replace_messages(std::move(messages));
  return run;
}

StreamRun::~StreamRun() { write_back(); }

void StreamRun::write_back() {
  if (written_back_) return;
  written_back_ = true;
  std::vector<llm::LlmMessage> messages = context_.take_messages();
  auto [lock, context] = agent_->lock_context();
  context.replace_messages(std::move(messages));
}

void StreamRun::complete() {
  write_back();
  {
    std::lock_guard lock(agent_->usage_mutex);
    agent_->last_token_usage.emplace(engine_->last_prompt_tokens, engine_->last_completion_tokens);
    agent_->last_tool_calls = engine_->tool_calls.load();
  }
  std::unique_ptr<react::ReActEngine> engine = std::move(engine_);
  {
    std::lock_guard lock(agent_->engine_mutex);
    std::swap(agent_->engine_slot, engine);
  }
  std::optional<llm::ToolSnapshot> snapshot(std::move(snapshot_));
  {
    std::lock_guard lock(agent_->tool_snapshot_mutex);
    agent_->tool_snapshot_slot.swap(snapshot);
  }
}

asio::awaitable<bool> StreamRun::forward(const react::LoopEvent& event) {
  if (const auto* failure = std::get_if<react::LoopErrorEvent>(&event)) {
    const std::string text = failure->error.display();
    react::HookContext failed = react::hook_context(agent_->config.name, "error", text);
    react::HookDecision decision = co_await agent_->hooks->trigger(react::HookEvent::OnError, std::move(failed));
    if (decision.kind() == react::HookDecision::Kind::Abort) {
      const react::AgentStreamEvent done = react::DoneStreamEvent{};
      co_return co_await sink_(done);
    }
    if (decision.kind() == react::HookDecision::Kind::Error) {
      TRYX_WARN("agent::agent::agentic", "OnError hook error: {}", decision.message());
    }
    const react::AgentStreamEvent error = react::AgentErrorStreamEvent{react::AgentError::session(text)};
    co_return co_await sink_(error);
  }
  std::optional<react::AgentStreamEvent> converted = react::to_agent_stream_event(event);
  if (!converted) co_return true;
  if (agent_->plugins.plugin_count() > 0) {
    std::optional<react::AgentStreamEvent> changed = co_await agent_->plugins.run_stream_event(std::move(*converted));
    // A plugin that answers nothing removes the event; the run goes on.
    if (!changed) co_return true;
    co_return co_await sink_(*changed);
  }
  co_return co_await sink_(*converted);
}

asio::awaitable<void> StreamRun::pump(EventSink sink) {
  sink_ = std::move(sink);
  if (build_error_) {
    const react::AgentStreamEvent error = react::AgentErrorStreamEvent{*build_error_};
    co_await sink_(error);
    co_return;
  }
  const AgentConfig& config = agent_->config;
  llm::LlmRequest request;
  request.model = config.model;
  request.input = task_;
  request.temperature = config.temperature;
  request.max_tokens = config.max_tokens;
  add_system_prompt(*agent_, context_);
  context_.add_message(llm::UserMessage{task_});

  LoopSink forward_sink = [this](const react::LoopEvent& event) { return forward(event); };
  const LoopEnd end = co_await agentic_loop(std::move(request), *engine_, snapshot_, context_, forward_sink);
  if (end != LoopEnd::finished) {
    // Failed or abandoned: the conversation goes back, the engine and snapshot are released with the run.
    write_back();
    co_return;
  }
  complete();
  react::HookContext completed = react::hook_context(config.name, "total_tokens", "0");
  co_await agent_->hooks->trigger_all(react::HookEvent::OnComplete, completed);
}

asio::awaitable<void> stream_to_chunks(std::shared_ptr<Agent> agent, std::string task, ChunkSender sender) {
  std::unique_ptr<StreamRun> run = StreamRun::start(std::move(agent), std::move(task));
  EventSink to_chunks = [&sender](const react::AgentStreamEvent& event) -> asio::awaitable<bool> {
    if (std::holds_alternative<react::DoneStreamEvent>(event) ||
        std::holds_alternative<react::StoppedStreamEvent>(event)) {
      co_return false;
    }
    std::optional<Chunk> chunk = chunk_of(event);
    if (!chunk) co_return true;
    co_return co_await sender.send(std::move(*chunk));
  };
  co_await run->pump(std::move(to_chunks));
}

}  // namespace tryx::agent
