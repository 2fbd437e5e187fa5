// Declaring queryables and the serving loops that answer their queries, one at a time or several at once.
#include "bus/queryable.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>

#include "bus/text_payload.hpp"
#include "common/runtime.hpp"
#include "logging/log.hpp"

namespace tryx::bus {
namespace {

constexpr const char* kTarget = "bus::queryable";

void send_error_reply(const zenoh::Query& query, const std::string& text) {
  auto sent = query.reply_err(zenoh::bytes_of(text));
  if (!sent) TRYX_WARN(kTarget, "error reply refused: {}", sent.error().message);
}

// The request text of a query, or the error that the querier is told instead.
Result<std::string, BusError> request_of(const zenoh::Query& query) {
  // Read from the pieces it arrived in: a large request is copied once, into its text.
  auto payload = query.payload_pieces();
  if (!payload) return fail(BusError::query("No payload in query"));
  auto text = decode_payload(std::span<const std::span<const std::uint8_t>>(*payload));
  if (!text) return fail(BusError::serialization(text.error().message));
  return std::move(*text);
}

asio::awaitable<void> answer_single(const zenoh::Query& query, const std::string& key, std::string request,
                                    const QueryHandler& handler) {
  // Every operation is made before its co_await (the co_await rule in common/runtime.hpp).
  auto handling = handler(std::move(request));
  auto answer = co_await std::move(handling);
  if (!answer) {
    send_error_reply(query, "Handler error: " + answer.error().display());
    co_return;
  }
  auto sent = query.reply(key, std::move(*answer));
  if (!sent) TRYX_WARN(kTarget, "reply on '{}' refused: {}", key, sent.error().message);
}

// Runs the stream handler as a task of its own and forwards its replies while it runs; the stream ends
// when the handler has completed and its queued replies have been sent.
asio::awaitable<void> answer_stream(const zenoh::Query& query, const std::string& key, std::string request,
                                    std::shared_ptr<StreamQueryHandler> handler) {
  auto replies = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor);
  struct CloseOnExit {
    std::shared_ptr<ReplyChannel> replies;
    ~CloseOnExit() { replies->close(); }
  } close_on_exit{replies};

  spawn_task("bus stream handler", [](std::shared_ptr<StreamQueryHandler> handler, std::string request,
                           std::shared_ptr<ReplyChannel> replies) -> asio::awaitable<void> {
    auto handling = (*handler)(std::move(request), replies);
    auto failure = co_await std::move(handling);
    auto finish = replies->finish_async(std::move(failure));
    co_await std::move(finish);
  }(std::move(handler), std::move(request), replies));

  while (auto item = co_await replies->receive()) {
    if (auto* end = std::get_if<StreamEnd>(&*item)) {
      if (end->error) send_error_reply(query, "Stream handler error: " + end->error->display());
      break;
    }
    auto encoded = encode_payload_buffer(std::get<std::string>(*item));
    if (!encoded) {
      send_error_reply(query,
                       "Stream handler error: " + BusError::serialization(encoded.error().message).display());
      break;
    }
    auto sent = query.reply(key, std::move(*encoded));
    if (!sent) {
      send_error_reply(query, "Reply error: " + sent.error().message);
      break;
    }
  }
}

}  // namespace

Result<zenoh::Buffer, BusError> reply_payload(std::string_view text) {
  auto encoded = encode_payload_buffer(text);
  if (!encoded) return fail(BusError::serialization(encoded.error().message));
  return std::move(*encoded);
}

// What the serving loops of one started queryable share. The loops own it (the record only watches it), so the
// declaration is withdrawn once the last loop has ended.
//
// A queryable that may answer several queries at once starts with one loop, which takes the queries queued behind
// its handler one after another without a wake-up, as a single loop does. Only when the loops are held up (none
// has taken a query for kHeldUp while queries wait: their handlers block) does it start a loop for each query
// waiting, up to the bound; loops stay once started. Handlers that keep the interpreter busy gain nothing from
// more threads taking turns on its lock, and are not given them.
struct BusQueryable::Serving : std::enable_shared_from_this<Serving> {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHeldUp{10};

  Serving(zenoh::Queryable queryable, zenoh::Session session, std::string key, std::shared_ptr<QueryHandler> handler,
          std::shared_ptr<StreamQueryHandler> stream_handler, std::size_t max_loops)
      : queryable(std::move(queryable)),
        session(std::move(session)),
        key(std::move(key)),
        handler(std::move(handler)),
        stream_handler(std::move(stream_handler)),
        max_loops(max_loops),
        watch(shared_runtime().workers()) {}

  // Starts one more serving loop, unless serving has stopped; it counts as waiting from now on. Needs `mutex`.
  void start_loop_locked() {
    if (stopped) return;
    ++loops;
    ++waiting;
    // Handlers are user code: the loops run on that pool, so a query is answered on the thread that it wakes,
    // with no hand-over between taking the query, calling the handler and sending the reply.
    tasks.push_back(spawn_task("bus queryable serve loop", serve(shared_from_this()), shared_runtime().user_code()));
  }

  // A loop has taken a query; the watch runs while any loop answers one.
  void took_query() {
    if (max_loops == 1) return;
    std::lock_guard lock(mutex);
    --waiting;
    last_take = Clock::now();
    if (!watching) start_watch_locked();
  }

  void answered_query() {
    if (max_loops == 1) return;
    std::lock_guard lock(mutex);
    ++waiting;
  }

  // Needs `mutex`.
  void start_watch_locked() {
    if (stopped) return;
    watching = true;
    watch.expires_after(kHeldUp);
    watch.async_wait([weak = weak_from_this()](std::error_code error) {
      if (error) return;
      if (auto self = weak.lock()) self->look_for_held_up_loops();
    });
  }

  void look_for_held_up_loops() {
    std::lock_guard lock(mutex);
    watching = false;
    if (waiting == loops) return;  // every loop waits for a query: nothing to watch until one is taken
    if (waiting == 0 && Clock::now() - last_take >= kHeldUp) {
      for (std::size_t queued = queryable.queries().queued(); queued > 0 && loops < max_loops; --queued) {
        start_loop_locked();
      }
    }
    start_watch_locked();
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    watch.cancel();
    for (const auto& task : tasks) task.cancel();
  }

  // One loop: takes a query, answers it, and goes back for the next.
  static asio::awaitable<void> serve(std::shared_ptr<Serving> self);
  // Answers one query through the handler, or the stream handler, installed.
  asio::awaitable<void> answer(zenoh::Query query) const;

  const zenoh::Queryable queryable;
  const zenoh::Session session;
  const std::string key;
  const std::shared_ptr<QueryHandler> handler;
  const std::shared_ptr<StreamQueryHandler> stream_handler;
  const std::size_t max_loops;
  std::mutex mutex;
  std::size_t loops = 0;
  // Loops waiting for a query, or started and about to (counted only when there may be more than one loop).
  std::size_t waiting = 0;
  Clock::time_point last_take{};
  asio::steady_timer watch;
  bool watching = false;
  bool stopped = false;
  std::vector<TaskHandle> tasks;
};

asio::awaitable<void> BusQueryable::Serving::answer(zenoh::Query query) const {
  if (!stream_handler && !handler) co_return;
  auto request = request_of(query);
  if (!request) {
    send_error_reply(query, "Handler error: " + request.error().display());
    co_return;
  }
  if (stream_handler) {
    auto answering = answer_stream(query, key, std::move(*request), stream_handler);
    co_await std::move(answering);
  } else {
    auto answering = answer_single(query, key, std::move(*request), *handler);
    co_await std::move(answering);
  }
}

asio::awaitable<void> BusQueryable::Serving::serve(std::shared_ptr<Serving> self) {
  // Ends when the channel ends, or when the owner cancels the task (the wait then reports no query).
  for (;;) {
    auto receiving = self->queryable.queries().recv_async();
    auto received = co_await std::move(receiving);
    if (!received.has_item()) break;
    self->took_query();
    auto answering = self->answer(std::move(*received.item));
    co_await std::move(answering);
    self->answered_query();
  }
}

BusQueryable::~BusQueryable() {
  if (auto serving = serving_.lock()) serving->stop();
}

Result<void, BusError> BusQueryable::declare(const zenoh::Session& session) {
  auto declared = session.declare_queryable(key_);
  if (!declared) return fail(BusError::query(declared.error().message));
  declared_ = std::move(*declared);
  session_ = session;
  return {};
}

Result<void, BusError> BusQueryable::start() {
  if (!declared_) return fail(BusError::not_connected());
  zenoh::Queryable queryable = std::move(*declared_);
  declared_.reset();
  if (started_.exchange(true, std::memory_order_acq_rel)) return fail(BusError::already_started());
  auto serving = std::make_shared<Serving>(std::move(queryable), *session_, key_, std::move(handler_),
                                           std::move(stream_handler_), max_concurrent_);
  {
    std::lock_guard lock(serving->mutex);
    serving->start_loop_locked();
  }
  serving_ = serving;
  return {};
}

}  // namespace tryx::bus
