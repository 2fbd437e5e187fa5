// Queryables and received queries of the messaging layer.
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

// The context handed to the layer with a queryable's callback: the channel and what answers a query that finds it
// full. Freed by on_drop.
struct QuerySink {
  std::shared_ptr<FifoState<Query>> state;
  QueueFull when_full;
};

void on_query(void* ctx, zl_query* owned) noexcept {
  // Owned at once: a query that is neither queued nor answered ends for the querier when it is released here.
  Query query(owned);
  const auto& sink = *static_cast<QuerySink*>(ctx);
  // Never waits for room: this thread reads everything else that arrives on the querier's link, and a handler
  // that holds up its own queue must not hold up that.
  if (sink.state->offer(query) != FifoState<Query>::Offered::full || !sink.when_full) return;
  try {
    sink.when_full(query);
  } catch (...) {
    // Nothing unwinds into the layer; the query ends unanswered.
  }
}

void on_query_drop(void* ctx) noexcept {
  auto* sink = static_cast<QuerySink*>(ctx);
  sink->state->close();
  delete sink;
}

}  // namespace

ZResult<Queryable> Session::declare_queryable(std::string_view key, QueueFull when_full) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  auto state = std::make_shared<FifoState<Query>>();
  Queryable queryable{FifoReceiver<Query>(state)};
  // The sink belongs to the layer from here on; its drop frees it, also when the declaration fails.
  zl_query_callback callback{new QuerySink{state, std::move(when_full)}, on_query, on_query_drop};
  if (int status = zl_queryable_declare(handle_.get(), detail::text_view(key), callback, queryable.handle_.out()))
    return fail(detail::last_error(status));
  return queryable;
}

// In a forked copy the copy holds nothing (every reply on it fails there before it reaches the layer).
Query::Query(const Query& other) {
  if (!detail::forked_after_start()) (void)zl_query_clone(other.handle_.get(), handle_.out());
}

Query& Query::operator=(const Query& other) {
  if (this == &other) return *this;
  if (detail::forked_after_start()) {
    handle_.reset();
  } else {
    (void)zl_query_clone(other.handle_.get(), handle_.out());
  }
  return *this;
}

std::string_view Query::key() const {
  zl_str text = zl_query_key(handle_.get());
  return {text.data, text.len};
}

std::string_view Query::parameters() const {
  zl_str text = zl_query_parameters(handle_.get());
  return {text.data, text.len};
}

std::optional<BytesView> Query::payload() const {
  zl_bytes bytes{};
  if (!zl_query_payload(handle_.get(), &bytes)) return std::nullopt;
  return BytesView(bytes.data, bytes.len);
}

std::optional<std::vector<BytesView>> Query::payload_pieces() const {
  const zl_bytes* pieces = nullptr;
  std::size_t count = 0;
  if (!zl_query_payload_pieces(handle_.get(), &pieces, &count)) return std::nullopt;
  std::vector<BytesView> views;
  views.reserve(count);
  for (std::size_t i = 0; i < count; ++i) views.emplace_back(pieces[i].data, pieces[i].len);
  return views;
}

ZResult<void> Query::reply(std::string_view key, BytesView payload) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  if (int status = zl_query_reply(handle_.get(), detail::text_view(key), {payload.data(), payload.size()}))
    return fail(detail::last_error(status));
  return {};
}

ZResult<void> Query::reply(std::string_view key, Buffer payload) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  zl_buffer* raw = payload.release();
  if (int status = zl_query_reply_buffer(handle_.get(), detail::text_view(key), &raw)) return fail(detail::last_error(status));
  return {};
}

ZResult<void> Query::reply_err(BytesView payload) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  if (int status = zl_query_reply_err(handle_.get(), {payload.data(), payload.size()})) return fail(detail::last_error(status));
  return {};
}

}  // namespace tryx::zenoh
