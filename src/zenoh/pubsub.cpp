// Publishers and subscribers of the messaging layer.
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

// The payload of a sample in one run of bytes, copied once from its pieces.
std::string payload_of(const zl_sample_view& view) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < view.payload_piece_count; ++i) size += view.payload_pieces[i].len;
  std::string payload;
  payload.reserve(size);
  for (std::size_t i = 0; i < view.payload_piece_count; ++i) {
    payload.append(reinterpret_cast<const char*>(view.payload_pieces[i].data), view.payload_pieces[i].len);
  }
  return payload;
}

void on_sample(void* ctx, const zl_sample_view* view) noexcept {
  FifoSink<Sample>::push(ctx, [view] { return Sample{std::string(view->key.data, view->key.len), payload_of(*view)}; });
}

// Hands the payload to `put` before anything can fail, so that the layer frees it whatever the outcome.
template <class Put>
ZResult<void> put_handed_over(Buffer payload, Put put) {
  zl_buffer* raw = payload.release();
  if (auto forked = forked_child_error()) {
    zl_buffer_drop(&raw);
    return fail(std::move(*forked));
  }
  if (int status = put(&raw)) return fail(detail::last_error(status));
  return {};
}

}  // namespace

ZResult<Publisher> Session::declare_publisher(std::string_view key) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  Publisher publisher;
  if (int status = zl_publisher_declare(handle_.get(), detail::text_view(key), publisher.handle_.out()))
    return fail(detail::last_error(status));
  return publisher;
}

ZResult<void> Session::put(std::string_view key, BytesView payload) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  if (int status = zl_session_put(handle_.get(), detail::text_view(key), {payload.data(), payload.size()}))
    return fail(detail::last_error(status));
  return {};
}

ZResult<void> Session::put(std::string_view key, Buffer payload) const {
  return put_handed_over(std::move(payload), [&](zl_buffer** raw) {
    return zl_session_put_buffer(handle_.get(), detail::text_view(key), raw);
  });
}

ZResult<KeyExpr> KeyExpr::make(std::string_view key) {
  KeyExpr made;
  if (int status = zl_keyexpr_new(detail::text_view(key), made.handle_.out())) return fail(detail::last_error(status));
  return made;
}

ZResult<void> Session::put(const KeyExpr& key, Buffer payload) const {
  return put_handed_over(std::move(payload), [&](zl_buffer** raw) {
    return zl_session_put_keyexpr_buffer(handle_.get(), key.handle_.get(), raw);
  });
}

ZResult<void> Publisher::put(BytesView payload) const {
  if (int status = zl_publisher_put(handle_.get(), {payload.data(), payload.size()})) return fail(detail::last_error(status));
  return {};
}

ZResult<Subscriber> Session::declare_subscriber(std::string_view key) const {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  auto state = std::make_shared<FifoState<Sample>>();
  Subscriber subscriber{FifoReceiver<Sample>(state)};
  // The sink belongs to the layer from here on; its drop frees it, also when the declaration fails.
  zl_sample_callback callback{FifoSink<Sample>::make(state), on_sample, FifoSink<Sample>::drop};
  if (int status = zl_subscriber_declare(handle_.get(), detail::text_view(key), callback, subscriber.handle_.out()))
    return fail(detail::last_error(status));
  return subscriber;
}

}  // namespace tryx::zenoh
