// The bounded channel behind LlmStream: a producer side that never blocks (it asks whether there is room and
// is woken when there is) and an awaitable, cancellable consumer side.
#include <deque>
#include <functional>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "llm/provider.hpp"

namespace tryx::llm {
namespace detail {

class StreamQueue {
 public:
  using Waiter = std::function<void(std::optional<LlmStreamItem>)>;
  using Wake = std::function<void()>;

  explicit StreamQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool push(LlmStreamItem item) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || sender_done_) return false;
      if (!waiter_) {
        items_.push_back(std::move(item));
        return true;
      }
      // A waiting consumer means the queue is empty, so handing the item over keeps the order.
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter(std::move(item));
    return true;
  }

  bool full() {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || items_.size() < capacity_) return false;
    writer_waiting_ = true;
    return true;
  }

  void on_wake(Wake room, Wake gone) {
    std::lock_guard lock(mutex_);
    room_ = std::move(room);
    gone_ = std::move(gone);
  }

  void set_usage(Usage usage) {
    std::lock_guard lock(mutex_);
    usage_ = std::move(usage);
  }

  std::optional<Usage> usage() {
    std::lock_guard lock(mutex_);
    return usage_;
  }

  void close_sender() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      room_ = nullptr;
      gone_ = nullptr;
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (waiter) waiter(std::nullopt);
  }

  void close_receiver() {
    std::deque<LlmStreamItem> dropped;
    Wake gone;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      gone = std::move(gone_);
      gone_ = nullptr;
      room_ = nullptr;
    }
    if (gone) gone();
  }

  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  void load(std::vector<LlmStreamItem> items, std::optional<Usage> usage) {
    for (auto& item : items) items_.push_back(std::move(item));
    usage_ = std::move(usage);
    sender_done_ = true;
  }

  // Takes an item at once when one is there (or reports the end); otherwise false.
  bool try_take(std::optional<LlmStreamItem>& out) {
    Wake room;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        room = take_front(out);
      } else if (sender_done_) {
        out = std::nullopt;
      } else {
        return false;
      }
    }
    if (room) room();
    return true;
  }

  // Parks `waiter` until an item or the end arrives; when one is already there, runs it at once.
  // `token` identifies this wait for cancel_wait.
  void park(const void* token, Waiter waiter) {
    std::optional<LlmStreamItem> ready;
    Wake room;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        room = take_front(ready);
      } else if (!sender_done_) {
        waiter_ = std::move(waiter);
        waiter_token_ = token;
        return;
      }
    }
    if (room) room();
    waiter(std::move(ready));
  }

  void cancel_wait(const void* token) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (token != waiter_token_ || !waiter_) return;
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter(std::nullopt);
  }

 private:
  // Called under the mutex with an item queued: takes the first one into `out`, and answers the writer's
  // wake-up when it waits for room.
  Wake take_front(std::optional<LlmStreamItem>& out) {
    out = std::move(items_.front());
    items_.pop_front();
    if (!writer_waiting_ || items_.size() >= capacity_ || !room_) return nullptr;
    writer_waiting_ = false;
    return room_;
  }

  std::mutex mutex_;
  std::deque<LlmStreamItem> items_;
  std::size_t capacity_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  bool writer_waiting_ = false;
  Wake room_;
  Wake gone_;
  std::optional<Usage> usage_;
  Waiter waiter_;
  const void* waiter_token_ = nullptr;
};

}  // namespace detail

LlmStream::LlmStream() = default;
LlmStream::LlmStream(std::shared_ptr<detail::StreamQueue> queue) : queue_(std::move(queue)) {}
LlmStream::LlmStream(LlmStream&&) noexcept = default;
LlmStream& LlmStream::operator=(LlmStream&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
LlmStream::~LlmStream() {
  if (queue_) queue_->close_receiver();
}

LlmStream LlmStream::from_items(std::vector<LlmStreamItem> items, std::optional<Usage> usage) {
  auto queue = std::make_shared<detail::StreamQueue>(items.size());
  queue->load(std::move(items), std::move(usage));
  return LlmStream(std::move(queue));
}

std::optional<Usage> LlmStream::usage() const { return queue_ ? queue_->usage() : std::nullopt; }

namespace {

// Not a coroutine itself: the initiation lambda captures by value, so it must not be a temporary inside a
// co_await expression (the co_await rule in common/runtime.hpp).
asio::awaitable<std::optional<LlmStreamItem>> wait_for_item(std::shared_ptr<detail::StreamQueue> queue) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<LlmStreamItem>)>(
      [queue](auto handler) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        // The slot is armed before the wait is parked, so no completion can race with arming it.
        auto slot = asio::get_associated_cancellation_slot(*shared);
        const void* token = shared.get();
        if (slot.is_connected()) {
          std::weak_ptr<detail::StreamQueue> weak = queue;
          slot.assign([weak, token](asio::cancellation_type) {
            if (auto q = weak.lock()) q->cancel_wait(token);
          });
        }
        auto work = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        queue->park(token, [shared, work](std::optional<LlmStreamItem> value) {
          asio::post(work, [shared, value = std::move(value)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*shared);
            if (slot.is_connected()) slot.clear();
            std::move (*shared)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<LlmStreamItem>> LlmStream::next() {
  if (!queue_) co_return std::nullopt;
  std::optional<LlmStreamItem> item;
  if (queue_->try_take(item)) co_return item;
  auto waiting = wait_for_item(queue_);
  co_return co_await std::move(waiting);
}

LlmStreamSender::LlmStreamSender(std::shared_ptr<detail::StreamQueue> queue) : queue_(std::move(queue)) {}
LlmStreamSender::LlmStreamSender(LlmStreamSender&&) noexcept = default;
LlmStreamSender& LlmStreamSender::operator=(LlmStreamSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
LlmStreamSender::~LlmStreamSender() { close(); }

bool LlmStreamSender::send(LlmStreamItem item) { return queue_ && queue_->push(std::move(item)); }

bool LlmStreamSender::full() { return queue_ && queue_->full(); }

void LlmStreamSender::on_wake(std::function<void()> room, std::function<void()> gone) {
  if (queue_) queue_->on_wake(std::move(room), std::move(gone));
}

void LlmStreamSender::set_usage(Usage usage) {
  if (queue_) queue_->set_usage(std::move(usage));
}

bool LlmStreamSender::receiver_gone() const { return !queue_ || queue_->receiver_gone(); }

void LlmStreamSender::close() {
  if (queue_) {
    queue_->close_sender();
    queue_.reset();
  }
}

std::pair<LlmStreamSender, LlmStream> make_llm_stream(std::size_t capacity) {
  auto queue = std::make_shared<detail::StreamQueue>(capacity);
  return {LlmStreamSender(queue), LlmStream(queue)};
}

}  // namespace tryx::llm
