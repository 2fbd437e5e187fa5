// Publishers and subscribers of the messaging layer.
#include "zenoh/fifo_state.hpp"
#include "zenoh/zenoh.hpp"

namespace tryx::zenoh {
namespace {

// The payload of a sample in one run of bytes, copied once from its pieces.
Bytes payload_of(const zl_sample_view& view) {
  if (view.payload_piece_count == 1) {
    const zl_bytes& piece = view.payload_pieces[0];
    return Bytes(piece.data, piece.data + piece.len);
  }
  std::vector<BytesView> pieces;
  pieces.reserve(view.payload_piece_count);
  for (std::size_t i = 0; i < view.payload_piece_count; ++i) {
    pieces.emplace_back(view.payload_pieces[i].data, view.payload_pieces[i].len);
  }
  return join_pieces(pieces);
}

void on_sample(void* ctx, const zl_sample_view* view) noexcept {
  FifoSink<Sample>::push(ctx, [view] { return Sample{std::string(view->key.data, view->key.len), payload_of(*view)}; });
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
  // Handed over before anything can fail, so that the layer frees it whatever the outcome.
  zl_buffer* raw = payload.release();
  if (auto forked = forked_child_error()) {
    zl_buffer_drop(&raw);
    return fail(std::move(*forked));
  }
  if (int status = zl_session_put_buffer(handle_.get(), detail::text_view(key), &raw)) return fail(detail::last_error(status));
  return {};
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
