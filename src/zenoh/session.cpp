// Configurations, sessions and gets of the messaging layer.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/env_setting.hpp"
#include "common/process_stamp.hpp"
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

extern char** environ;

namespace tryx::zenoh {
namespace {

// The payload pieces of a reply view as byte views (on the stack unless there are many).
class PayloadPieces {
 public:
  explicit PayloadPieces(const zl_reply_view& view) : count_(view.payload_piece_count) {
    BytesView* out = local_.data();
    if (count_ > local_.size()) {
      more_.resize(count_);
      out = more_.data();
    }
    for (std::size_t i = 0; i < count_; ++i) out[i] = BytesView(view.payload_pieces[i].data, view.payload_pieces[i].len);
  }
  std::span<const BytesView> views() const noexcept {
    return {count_ > local_.size() ? more_.data() : local_.data(), count_};
  }

 private:
  std::size_t count_;
  std::array<BytesView, 32> local_{};
  std::vector<BytesView> more_;
};

// The context of a get with callbacks. The layer may end the query (on_drop) before zl_session_get returns, and
// ends a failed get there: who runs the end is settled through `stage`, and it runs only for a get that started.
struct EachReply {
  // While zl_session_get runs; once it returned success; once the layer dropped the context; once it failed.
  enum Stage { in_call, started, dropped, failed };

  ReplyCallbacks callbacks;
  std::atomic<int> stage{in_call};

  static void on_reply(void* ctx, const zl_reply_view* view) noexcept {
    auto* each = static_cast<EachReply*>(ctx);
    try {
      PayloadPieces pieces(*view);
      each->callbacks.on_reply(ReplyView{view->ok, {view->key.data, view->key.len}, pieces.views(),
                                         {view->encoding.data, view->encoding.len}});
    } catch (...) {
    }
  }

  static void on_drop(void* ctx) noexcept {
    auto* each = static_cast<EachReply*>(ctx);
    const int before = each->stage.exchange(dropped);
    // During the call, the call itself decides once it knows whether the get started.
    if (before == in_call) return;
    if (before == started) each->end();
    delete each;
  }

  void end() noexcept {
    try {
      if (callbacks.on_end) callbacks.on_end();
    } catch (...) {
    }
  }
};

// A large payload passes through several buffers of its size on each side (the encoded text, the layer's
// batches, the joined message, the decoded text). glibc serves blocks of 128 KiB and more with fresh mappings
// (raising that threshold as such blocks are freed) and gives freed memory at the top of a heap back to the system,
// so that at a steady rate of large messages buffers may be faulted in page by page again. The thresholds are
// the host process's, though: they are set at glibc's ceiling (buffers of up to 32 MiB kept on the heap, up to
// 64 MiB of free memory at a heap's top kept) only when the user asks for it with TRYX_SET_MALLOC_THRESHOLDS, and
// never where the user's environment sets the allocator up itself (any MALLOC_ variable or GLIBC_TUNABLES).
void set_malloc_thresholds_if_asked() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (!switch_setting("TRYX_SET_MALLOC_THRESHOLDS")) return;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      if (variable.starts_with("MALLOC_") || variable.starts_with("GLIBC_TUNABLES=")) {
        const std::string_view name = variable.substr(0, variable.find('='));
        std::fprintf(stderr, "tryx: TRYX_SET_MALLOC_THRESHOLDS is set, but so is %.*s: the allocator is left as it is\n",
                     static_cast<int>(name.size()), name.data());
        return;
      }
    }
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
#endif
}

void on_reply(void* ctx, const zl_reply_view* view) noexcept {
  FifoSink<Reply>::push(ctx, [view] {
    return Reply{view->ok, std::string(view->key.data, view->key.len), join_pieces(PayloadPieces(*view).views()),
                 std::string(view->encoding.data, view->encoding.len)};
  });
}

}  // namespace

namespace detail {
namespace {
// The Zenoh library's threads do not survive a fork, so a child forked after the first session opened would
// wait forever on anything it asked of the library. The first session stamps the process that started the
// library; the check before each call of the library compares that stamp and asks the system nothing.
std::atomic<bool> started{false};
std::atomic<std::uint32_t> started_in{0};
}  // namespace

bool forked_after_start() noexcept {
  return started.load(std::memory_order_acquire) && started_in.load(std::memory_order_relaxed) != fork_generation();
}

Error last_error(int status) {
  zl_str text = zl_last_error();
  return Error{static_cast<ErrorKind>(status), std::string(text.data ? text.data : "", text.len)};
}

}  // namespace detail

Error started_before_fork_error() {
  return Error{ErrorKind::open,
               "the messaging layer was started before this process was forked and cannot run in the child; "
               "use it in the process that started it, or start child processes with the spawn method"};
}

std::optional<Error> forked_child_error() {
  if (!detail::forked_after_start()) return std::nullopt;
  return started_before_fork_error();
}

Config Config::defaults() {
  Config config;
  // Fails only on a panic inside the layer, which leaves the handle null and the open then reports it.
  (void)zl_config_default(config.handle_.out());
  return config;
}

ZResult<Config> Config::from_json5(std::string_view text) {
  Config config;
  if (int status = zl_config_from_json5(detail::text_view(text), config.handle_.out())) return fail(detail::last_error(status));
  return config;
}

ZResult<void> Config::insert_json5(std::string_view key, std::string_view value) {
  if (int status = zl_config_insert_json5(handle_.get(), detail::text_view(key), detail::text_view(value)))
    return fail(detail::last_error(status));
  return {};
}

ZResult<Session> Session::open(Config config) {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  // Multicast scouting leaves the machine; test runs switch it off for every session they open.
  if (switch_setting("TRYX_ZENOH_NO_MULTICAST")) {
    if (auto set = config.insert_json5("scouting/multicast/enabled", "false"); !set) return fail(std::move(set).error());
  }
  set_malloc_thresholds_if_asked();
  Session session;
  // The layer consumes the configuration whatever the outcome.
  zl_config* raw = config.handle_.release();
  if (int status = zl_session_open(&raw, session.handle_.out())) return fail(detail::last_error(status));
  if (!detail::started.load(std::memory_order_relaxed)) {
    detail::started_in.store(fork_generation(), std::memory_order_relaxed);
    detail::started.store(true, std::memory_order_release);
  }
  return session;
}

// In a forked copy the copy holds nothing (every call on it fails there before it reaches the layer).
Session::Session(const Session& other) {
  if (!detail::forked_after_start()) (void)zl_session_clone(other.handle_.get(), handle_.out());
}

Session& Session::operator=(const Session& other) {
  if (this == &other) return *this;
  if (detail::forked_after_start()) {
    handle_.reset();
  } else {
    (void)zl_session_clone(other.handle_.get(), handle_.out());
  }
  return *this;
}

namespace {

zl_get_options raw_get_options(const GetOptions& options) {
  zl_get_options raw{};
  if (options.payload) {
    raw.has_payload = true;
    raw.payload = {options.payload->data(), options.payload->size()};
  }
  if (options.timeout) {
    raw.has_timeout = true;
    raw.timeout_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(options.timeout->count(), 0));
  }
  raw.consolidation = options.consolidation == Consolidation::none ? ZL_CONSOLIDATION_NONE : ZL_CONSOLIDATION_AUTO;
  return raw;
}

}  // namespace

ZResult<Buffer> Buffer::allocate(std::size_t size) {
  // The pool the buffer comes from has a lock that a thread of the parent's may have held at the fork.
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  Buffer buffer;
  if (int status = zl_buffer_new(size, buffer.handle_.out())) return fail(detail::last_error(status));
  buffer.size_ = size;
  return buffer;
}

void hold_payload_pool_for_tests() noexcept { zl_testing_hold_buffer_pool(); }
void let_go_payload_pool_for_tests() noexcept { zl_testing_let_go_buffer_pool(); }

Bytes join_pieces(std::span<const BytesView> pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  Bytes joined;
  joined.reserve(size);
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return joined;
}

ZResult<FifoReceiver<Reply>> Session::get(std::string_view selector, const GetOptions& options) const {
  return get(selector, raw_get_options(options));
}

ZResult<FifoReceiver<Reply>> Session::get(std::string_view selector, Buffer payload, const GetOptions& options) const {
  zl_get_options raw = raw_get_options(options);
  raw.payload_buffer = payload.release();
  return get(selector, raw);
}

// A handed-over payload in `raw` is freed whatever the outcome (left alone in a forked copy, as every handle is).
ZResult<FifoReceiver<Reply>> Session::get(std::string_view selector, zl_get_options raw) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  auto state = std::make_shared<FifoState<Reply>>();
  FifoReceiver<Reply> replies(state);
  // The sink belongs to the layer from here on; its drop frees it, also when the get fails.
  zl_reply_callback callback{FifoSink<Reply>::make(state), on_reply, FifoSink<Reply>::drop};
  if (int status = zl_session_get(handle_.get(), detail::text_view(selector), &raw, callback)) return fail(detail::last_error(status));
  return replies;
}

ZResult<void> Session::get_each(std::string_view selector, const GetOptions& options, ReplyCallbacks callbacks) const {
  return get_each(selector, raw_get_options(options), std::move(callbacks));
}

ZResult<void> Session::get_each(std::string_view selector, Buffer payload, const GetOptions& options,
                                ReplyCallbacks callbacks) const {
  zl_get_options raw = raw_get_options(options);
  raw.payload_buffer = payload.release();
  return get_each(selector, raw, std::move(callbacks));
}

// A handed-over payload in `raw` is freed whatever the outcome (left alone in a forked copy, as every handle is).
ZResult<void> Session::get_each(std::string_view selector, zl_get_options raw, ReplyCallbacks callbacks) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  auto* each = new EachReply{std::move(callbacks)};
  zl_reply_callback callback{each, EachReply::on_reply, EachReply::on_drop};
  const int status = zl_session_get(handle_.get(), detail::text_view(selector), &raw, callback);
  std::optional<Error> error;
  if (status != 0) error = detail::last_error(status);
  int expected = EachReply::in_call;
  if (each->stage.compare_exchange_strong(expected, error ? EachReply::failed : EachReply::started)) {
    // The layer still holds the context and ends it later.
    if (error) return fail(std::move(*error));
    return {};
  }
  // The layer let the context go during the call.
  if (!error) each->end();
  delete each;
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace tryx::zenoh
