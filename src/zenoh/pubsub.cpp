// Publishers and subscribers of the messaging layer.
#include "common/utf8.hpp"
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

// Copied a block at a time, each counted for the ASCII prefix while it is still in the cache.
constexpr std::size_t kCountedBlock = 16 * 1024;

// A sample whose payload is copied once from its pieces into one run of bytes.
Sample sample_of(const zl_sample_view& view) {
  Sample sample{std::string(view.key.data, view.key.len), {}, 0};
  std::size_t size = 0;
  for (std::size_t i = 0; i < view.payload_piece_count; ++i) size += view.payload_pieces[i].len;
  std::string& payload = sample.payload;
  payload.reserve(size);
  for (std::size_t i = 0; i < view.payload_piece_count; ++i) {
    std::string_view piece(reinterpret_cast<const char*>(view.payload_pieces[i].data), view.payload_pieces[i].len);
    for (std::size_t at = 0; at < piece.size(); at += kCountedBlock) {
      const std::string_view block = piece.substr(at, kCountedBlock);
      const bool counting = sample.ascii_prefix == payload.size();
      payload.append(block);
      if (counting) sample.ascii_prefix += ascii_prefix(block);
    }
  }
  return sample;
}

void on_sample(void* ctx, const zl_sample_view* view) noexcept {
  FifoSink<Sample>::push(ctx, [view] { return sample_of(*view); });
}

// Hands the payload to `put`, so that the layer frees it whatever the outcome; in a forked copy the call fails first
// and the payload is left alone, as every handle is.
template <class Put>
ZResult<void> put_handed_over(Buffer payload, Put put) {
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
  zl_buffer* raw = payload.release();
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
  if (auto forked = forked_child_error()) return fail(std::move(*forked));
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
