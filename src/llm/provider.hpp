// LlmProvider: the one interface every chat-completion backend implements, with its request and stream items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "llm/error.hpp"
#include "llm/message.hpp"
#include "llm/tool_spec.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {

// Per-call settings, handed to the provider by value.
struct LlmRequest {
  std::string model;  // empty: the provider's default; the router reads "vendor/model" from it
  std::string input;  // the task text; used only when the conversation is empty
  std::optional<float> temperature;
  std::optional<float> top_p;  // sent by the nvidia client only
  std::optional<std::uint32_t> max_tokens;  // absent: 12800 is sent
  std::optional<std::uint32_t> top_k;  // sent by the nvidia client only
};

// ---- stream items: variant index 0 Text, 1 Reasoning, 2 ToolCall, 3 Finish, 4 Stopped ----
struct TextEvent {
  std::string text;
};
struct ReasoningEvent {
  std::string text;
};
struct ToolCallEvent {
  std::optional<std::string> id;  // always filled by the vendor clients
  std::string name;
  // The arguments text as the model sent it, its fragments joined; the engine reads it as it reads a whole
  // answer's arguments (a stream cut short may leave it incomplete).
  std::string arguments;
};
struct FinishEvent {};
struct StoppedEvent {};  // never sent by the vendor clients

using LlmStreamEvent = std::variant<TextEvent, ReasoningEvent, ToolCallEvent, FinishEvent, StoppedEvent>;
using LlmStreamItem = Result<LlmStreamEvent, LlmError>;

namespace detail {
class StreamQueue;
}

// The receiving end of a streamed answer: a bounded first-in first-out channel. Move-only; owns everything
// it needs and may outlive the provider and the call that made it. One consumer at a time.
class LlmStream {
 public:
  // A stream that ends at once without any item.
  LlmStream();
  explicit LlmStream(std::shared_ptr<detail::StreamQueue> queue);
  LlmStream(LlmStream&&) noexcept;
  LlmStream& operator=(LlmStream&&) noexcept;
  LlmStream(const LlmStream&) = delete;
  LlmStream& operator=(const LlmStream&) = delete;
  // Dropping the stream tells the sender that nobody reads any more; its sends are then discarded.
  ~LlmStream();

  // A closed stream holding these items (for providers that have the whole answer at hand, and for tests).
  static LlmStream from_items(std::vector<LlmStreamItem> items, std::optional<Usage> usage = std::nullopt);

  // The next item, or nullopt once the sender has finished and every item has been taken. Waits on the
  // caller's executor; cancellable through the awaiting coroutine's cancellation slot (a cancelled wait
  // gives nullopt and loses no item).
  asio::awaitable<std::optional<LlmStreamItem>> next();

  // The token usage the service reported for this answer, once known (complete when next() has reported
  // the end).
  std::optional<Usage> usage() const;

 private:
  std::shared_ptr<detail::StreamQueue> queue_;
};

// The sending end. It never blocks: a producer that must not run ahead of its consumer asks full() before
// producing more, and is woken through the function given to on_wake once there is room again.
// Destroying the sender ends the stream.
class LlmStreamSender {
 public:
  explicit LlmStreamSender(std::shared_ptr<detail::StreamQueue> queue);
  LlmStreamSender(LlmStreamSender&&) noexcept;
  LlmStreamSender& operator=(LlmStreamSender&&) noexcept;
  LlmStreamSender(const LlmStreamSender&) = delete;
  LlmStreamSender& operator=(const LlmStreamSender&) = delete;
  ~LlmStreamSender();

  // Queues the item, past the channel's room if need be. False (item dropped) when the receiver is gone.
  bool send(LlmStreamItem item);
  // True when the channel holds its capacity of items; the room function given to on_wake then runs (once,
  // on the consumer's thread) when the consumer takes one. False once the receiver is gone.
  bool full();
  // `room`: see full(). `gone`: runs once when the receiving stream is dropped before the sender closed.
  // Both run without any lock of the channel held and must not block.
  void on_wake(std::function<void()> room, std::function<void()> gone);
  // Records the answer's token usage for the receiver.
  void set_usage(Usage usage);
  // True once the receiving stream has been dropped.
  bool receiver_gone() const;
  void close();

 private:
  std::shared_ptr<detail::StreamQueue> queue_;
};

// A connected pair with room for `capacity` items (32 for the vendor clients).
std::pair<LlmStreamSender, LlmStream> make_llm_stream(std::size_t capacity = 32);

using ChatResult = Result<ChatCompletionResponse, LlmError>;
using ChatStreamResult = Result<LlmStream, LlmError>;

// Calling from a coroutine: name the arguments first and pass them by name (std::move for the request), never
// as braced temporaries (`LlmRequest{...}`, `ToolSnapshot{}`) inside the co_await (the co_await rule in common/runtime.hpp).
//
// Shared by many tasks at once: implementations hold only immutable settings and thread-safe clients.
// The awaitables borrow the conversation and the snapshot until they complete; the caller keeps both
// alive and unchanged meanwhile. Cancelling the awaiting coroutine abandons the HTTP request.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual asio::awaitable<ChatResult> chat(LlmRequest request, const std::vector<LlmMessage>& conversation,
                                           const ToolSnapshot& snapshot) = 0;
  // Fails when the call did not start; otherwise the stream of the answer.
  virtual asio::awaitable<ChatStreamResult> chat_stream(LlmRequest request,
                                                        const std::vector<LlmMessage>& conversation,
                                                        const ToolSnapshot& snapshot) = 0;
  // True for every implementation; nothing asks for it.
  virtual bool capability_flag() const { return true; }
  // "openai", "openrouter", "nvidia" for the vendor clients, "llm-router" for the router.
  virtual std::string name() const = 0;
};

}  // namespace tryx::llm
