// The messaging layer for the rest of the core: RAII handles over the Zenoh C ABI, failures as values.
//
// A Session is one share of a reference-counted Zenoh session (copies share it; the last one released
// closes it, blocking while it closes). Publisher, Subscriber and Queryable are move-only declarations,
// undeclared when released. In a process forked after the layer started, nothing is released (the layer's threads
// are the parent's) and every call fails (forked_child_error) before it reaches the layer, whose locks (the payload
// pool's among them) a thread of the parent's may have held at the fork; a copy of a handle holds nothing there.
// Subscribers, queryables and gets deliver into FIFO channels of 256 items
// (FifoReceiver) that end after their last queued item once the declaration, the query or the session
// is gone. Error texts are the Zenoh library's own, but for a failed open (which names the endpoint) and the
// refusal in a forked copy. A full subscriber or reply channel holds the delivering
// thread until there is room (the platform's back-pressure); a full queryable channel turns the query away at
// once instead (Session::declare_queryable).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "zenoh/fifo.hpp"
#include "zenoh/zl.h"

namespace tryx::zenoh {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline BytesView bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class ErrorKind {
  config = ZL_ERR_CONFIG,     // the configuration text was refused
  open = ZL_ERR_OPEN,         // the session could not be opened
  key_expr = ZL_ERR_KEYEXPR,  // not a valid key expression
  declare = ZL_ERR_DECLARE,   // a declaration was refused
  put = ZL_ERR_PUT,
  get = ZL_ERR_GET,
  reply = ZL_ERR_REPLY,
  argument = ZL_ERR_ARGUMENT,  // a released handle, a text that is not UTF-8
  panic = ZL_ERR_PANIC,
};

// A failure of the layer: `message` is the Zenoh library's own text (or the layer's, for a failed open and the
// refusal in a forked copy), to be passed on unchanged.
struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using ZResult = Result<T, Error>;

namespace detail {

// True in a process forked after the layer started (its start's fork generation is not this process's; see
// forked_child_error).
bool forked_after_start() noexcept;

// One owned C handle; the release function consumes it (and is safe on null). In a process forked after the
// layer started it is never released: releasing waits on the layer's threads, which only the parent has.
template <class T, void (*Release)(T**)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* raw) noexcept : raw_(raw) {}
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void reset() noexcept {
    if (raw_ == nullptr) return;
    if (forked_after_start()) {
      raw_ = nullptr;
      return;
    }
    Release(&raw_);
  }
  T* get() const noexcept { return raw_; }
  // The slot for a create call; releases what was held.
  T** out() noexcept {
    reset();
    return &raw_;
  }
  // Gives up ownership without releasing.
  T* release() noexcept { return std::exchange(raw_, nullptr); }
  explicit operator bool() const noexcept { return raw_ != nullptr; }

 private:
  T* raw_ = nullptr;
};

inline zl_str text_view(std::string_view text) noexcept { return {text.data(), text.size()}; }

// The error of the last failing call on this thread, copied.
Error last_error(int status);

}  // namespace detail

// A run of bytes filled here and then handed to a put, reply or get, which send it without copying it again.
class Buffer {
 public:
  // A buffer of `size` bytes, to be written in full before it is handed over; forked_child_error in a forked copy.
  [[nodiscard]] static ZResult<Buffer> allocate(std::size_t size);
  std::span<std::uint8_t> bytes() const noexcept { return {zl_buffer_data(handle_.get()), size_}; }
  // Gives up the handle to the layer call that consumes it.
  zl_buffer* release() noexcept { return handle_.release(); }

 private:
  Buffer() = default;
  detail::Handle<zl_buffer, zl_buffer_drop> handle_;
  std::size_t size_ = 0;
};

// The error of any use of the layer in a process forked after it started (whose threads the child lacks): new
// declarations and gets, and objects made before the fork, which would wait forever for what only those
// threads deliver. Nothing in the process that started it.
std::optional<Error> forked_child_error();
// That error, for whoever already knows the process is such a copy (an object inherited through the fork).
Error started_before_fork_error();

// One received sample. The payload's bytes are held in a string, so that a payload read as text can become
// that text in place instead of being copied.
struct Sample {
  std::string key;
  std::string payload;
  // How many bytes the payload starts with that are ASCII, counted while it was copied (and in the cache), so
  // that a reader of text need not check them again.
  std::size_t ascii_prefix = 0;
};

// One reply to a get: a success carries the replier's key and payload; an error reply carries its
// payload and its encoding as text (a get cut by its time-out ends with the layer's own error reply, payload
// "Timeout": encoding "zenoh/string" from the querying session's timer, "zenoh/bytes" from the timer of a node
// routing the query, this process's included, when that one fires first).
struct Reply {
  bool ok = false;
  std::string key;
  Bytes payload;
  std::string encoding;
};

// A received query. Copies share the one query; it ends for this queryable (the querier hears no more
// from it) when the last copy is released. Copies may move between threads and tasks freely.
class Query {
 public:
  explicit Query(zl_query* owned) noexcept : handle_(owned) {}
  Query(const Query& other);
  Query& operator=(const Query& other);
  Query(Query&&) noexcept = default;
  Query& operator=(Query&&) noexcept = default;

  // The query's key expression and selector parameters (text after "?"); valid while this copy lives.
  std::string_view key() const;
  std::string_view parameters() const;
  // The payload, when the querier sent one; valid while this copy lives. A payload that arrived in pieces is
  // joined on the first call.
  std::optional<BytesView> payload() const;
  // The same payload as the pieces it arrived in (a large one arrives in fragments), in order, so that it is
  // copied once to where it is needed; valid while this copy lives.
  std::optional<std::vector<BytesView>> payload_pieces() const;

  // A reply sample on `key` (refused when `key` does not match the query's key expression).
  ZResult<void> reply(std::string_view key, BytesView payload) const;
  ZResult<void> reply(std::string_view key, Buffer payload) const;
  ZResult<void> reply_err(BytesView payload) const;

 private:
  detail::Handle<zl_query, zl_query_release> handle_;
};

// One reply as a get's callback sees it, borrowed for the call. The payload comes as the pieces it arrived in
// (a large one arrives in fragments), in order, so that it is copied once to where it is needed.
struct ReplyView {
  bool ok = false;
  std::string_view key;
  std::span<const BytesView> payload;
  std::string_view encoding;
};

// The pieces of a payload joined into one run of bytes.
Bytes join_pieces(std::span<const BytesView> pieces);

// What a get with callbacks calls: `on_reply` for each reply (on a Zenoh thread, or on the thread of a local
// replier), then `on_end` once the query has ended. Neither may block or unwind.
struct ReplyCallbacks {
  std::function<void(const ReplyView&)> on_reply;
  std::function<void()> on_end;
};

enum class Consolidation { automatic, none };

struct GetOptions {
  // Borrowed for the call only.
  std::optional<BytesView> payload;
  // Unset: the session's query time-out (10 s unless the configuration says otherwise).
  std::optional<std::chrono::milliseconds> timeout;
  Consolidation consolidation = Consolidation::automatic;
};

class Publisher;
class Subscriber;

// Answers a query that found its queryable's channel full (kFifoCapacity queries waiting; a query delivered on a
// thread that NoWaitDeliveries marks is queued regardless); the query ends for that queryable once it returns.
// Called on the layer's delivering thread, possibly on several at once: it must not block (what it throws is
// dropped).
using QueueFull = std::function<void(const Query&)>;

// A key expression checked once, for puts that repeat on it; nothing about it is declared to peers.
class KeyExpr {
 public:
  // Taken as written; an invalid one fails with ErrorKind::key_expr and the text a put on it would give.
  [[nodiscard]] static ZResult<KeyExpr> make(std::string_view key);

 private:
  friend class Session;
  KeyExpr() = default;
  detail::Handle<zl_keyexpr, zl_keyexpr_drop> handle_;
};

class Queryable;

// A checked configuration, ready to open a session with.
class Config {
 public:
  // The layer's default configuration.
  [[nodiscard]] static Config defaults();
  // Reads and checks a JSON5 text ("mode", "listen"/"connect" endpoints, ...); a refused text fails with
  // ErrorKind::config and the layer's text.
  [[nodiscard]] static ZResult<Config> from_json5(std::string_view text);
  // Sets one setting, `key` a path such as "scouting/multicast/enabled" and `value` a JSON5 text; a
  // refused key or value fails with ErrorKind::config and the layer's text.
  ZResult<void> insert_json5(std::string_view key, std::string_view value);

 private:
  friend class Session;
  Config() = default;
  detail::Handle<zl_config, zl_config_drop> handle_;
};

class Session {
 public:
  // Opens a session; a failure (for example a listen endpoint in use) has ErrorKind::open.
  [[nodiscard]] static ZResult<Session> open(Config config);

  Session(const Session& other);
  Session& operator=(const Session& other);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Key expressions are taken as written (not canonised); an invalid one fails with ErrorKind::key_expr.
  [[nodiscard]] ZResult<Publisher> declare_publisher(std::string_view key) const;
  // Puts one sample on `key` without declaring a publisher (the same sample on the wire as a publisher's put);
  // an invalid key fails with ErrorKind::key_expr.
  ZResult<void> put(std::string_view key, BytesView payload) const;
  ZResult<void> put(std::string_view key, Buffer payload) const;
  ZResult<void> put(const KeyExpr& key, Buffer payload) const;
  [[nodiscard]] ZResult<Subscriber> declare_subscriber(std::string_view key) const;
  // Not complete; answers local and remote queries. A query that finds the channel full goes to `when_full`
  // instead, or ends unanswered without one: the layer's thread never waits for room (see QueueFull).
  [[nodiscard]] ZResult<Queryable> declare_queryable(std::string_view key, QueueFull when_full = {}) const;

  // Sends a query on `selector` (key expression, optionally "?" and parameters). Replies arrive in the
  // returned channel, which ends when the query has ended (every replier done, or the time-out passed).
  [[nodiscard]] ZResult<FifoReceiver<Reply>> get(std::string_view selector, const GetOptions& options = {}) const;
  // The same with the payload handed over (options.payload is not read).
  [[nodiscard]] ZResult<FifoReceiver<Reply>> get(std::string_view selector, Buffer payload,
                                                 const GetOptions& options) const;
  // The same query with its replies handed to callbacks as they arrive, with no channel and no waiting thread.
  // After a successful start `on_end` runs exactly once (possibly before this returns); after a failed one,
  // neither callback runs.
  ZResult<void> get_each(std::string_view selector, const GetOptions& options, ReplyCallbacks callbacks) const;
  // The same with the payload handed over (options.payload is not read).
  ZResult<void> get_each(std::string_view selector, Buffer payload, const GetOptions& options,
                         ReplyCallbacks callbacks) const;

 private:
  Session() = default;
  ZResult<FifoReceiver<Reply>> get(std::string_view selector, zl_get_options raw) const;
  ZResult<void> get_each(std::string_view selector, zl_get_options raw, ReplyCallbacks callbacks) const;
  detail::Handle<zl_session, zl_session_release> handle_;
};

class Publisher {
 public:
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;

  ZResult<void> put(BytesView payload) const;
  // Undeclares now (also done on destruction).
  void undeclare() && { handle_.reset(); }

 private:
  friend class Session;
  Publisher() = default;
  detail::Handle<zl_publisher, zl_publisher_undeclare> handle_;
};

class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&&) noexcept = default;

  // The channel of received samples; a copy may outlive the subscriber and still drains what was queued.
  const FifoReceiver<Sample>& samples() const noexcept { return samples_; }
  // Undeclares now (also done on destruction); the channel then ends after its queued samples.
  void undeclare() && { handle_.reset(); }

 private:
  friend class Session;
  explicit Subscriber(FifoReceiver<Sample> samples) : samples_(std::move(samples)) {}
  FifoReceiver<Sample> samples_;
  // Declared after the channel so that it is undeclared first.
  detail::Handle<zl_subscriber, zl_subscriber_undeclare> handle_;
};

class Queryable {
 public:
  Queryable(Queryable&&) noexcept = default;
  Queryable& operator=(Queryable&&) noexcept = default;

  // The channel of received queries; a copy may outlive the queryable and still drains what was queued.
  const FifoReceiver<Query>& queries() const noexcept { return queries_; }
  void undeclare() && { handle_.reset(); }

 private:
  friend class Session;
  explicit Queryable(FifoReceiver<Query> queries) : queries_(std::move(queries)) {}
  FifoReceiver<Query> queries_;
  detail::Handle<zl_queryable, zl_queryable_undeclare> handle_;
};

// Tests only: a thread of the layer's holds the payload buffers' pool lock until let go (see zl.h), so that a fork
// meanwhile leaves it held in the copy.
void hold_payload_pool_for_tests() noexcept;
void let_go_payload_pool_for_tests() noexcept;

extern template class FifoReceiver<Sample>;
extern template class FifoReceiver<Reply>;
extern template class FifoReceiver<Query>;

}  // namespace tryx::zenoh
