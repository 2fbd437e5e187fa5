//! Publishers and subscribers: a `put` of bytes on a declared key expression, and samples handed to a C callback.

use std::ffi::c_void;

use zenoh::key_expr::KeyExpr;
use zenoh::pubsub::{Publisher, Subscriber};
use zenoh::Wait;

use crate::ffi::*;
use crate::session::zl_session;

/// A declared publisher; undeclared when released.
pub struct zl_publisher {
    publisher: Publisher<'static>,
}

/// A key expression checked once, for puts that repeat on it; nothing about it is declared to peers.
pub struct zl_keyexpr {
    key: KeyExpr<'static>,
}

/// A declared subscriber; undeclared when released, which drops its callback.
pub struct zl_subscriber {
    _subscriber: Subscriber<()>,
}

/// One received sample, borrowed for the length of the `on_sample` call. The payload is lent as the pieces it
/// arrived in (a large one arrives in fragments), in order, so that the callee copies it once instead of it
/// being joined first.
#[repr(C)]
pub struct zl_sample_view {
    pub key: zl_str,
    pub payload_pieces: *const zl_bytes,
    pub payload_piece_count: usize,
}

pub type zl_on_sample = extern "C" fn(ctx: *mut c_void, sample: *const zl_sample_view);

#[repr(C)]
pub struct zl_sample_callback {
    pub ctx: *mut c_void,
    pub on_sample: Option<zl_on_sample>,
    pub on_drop: Option<extern "C" fn(*mut c_void)>,
}

/// Declares a publisher on a key expression (checked as written).
///
/// # Safety
/// `session` must be a live session handle, `key` a readable view, `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_publisher_declare(session: *const zl_session, key: zl_str, out: *mut *mut zl_publisher) -> i32 {
    guard(|| {
        clear_slot(out, "publisher slot")?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        let publisher = session
            .session
            .declare_publisher(key)
            .wait()
            .map_err(|e| Failure::new(ZL_ERR_DECLARE, e.to_string()))?;
        put_slot(out, zl_publisher { publisher });
        Ok(())
    })
}

/// Puts one sample of bytes through the publisher, with the layer's default options.
///
/// # Safety
/// `publisher` must be a live publisher handle; `payload` a readable view.
#[no_mangle]
pub unsafe extern "C" fn zl_publisher_put(publisher: *const zl_publisher, payload: zl_bytes) -> i32 {
    guard(|| {
        let publisher = publisher.as_ref().ok_or_else(|| Failure::null("publisher"))?;
        let payload = payload.as_slice("payload")?.to_vec();
        publisher.publisher.put(payload).wait().map_err(|e| Failure::new(ZL_ERR_PUT, e.to_string()))
    })
}

/// Puts one sample of bytes on a key expression (checked as written) without declaring a publisher: the same
/// sample on the wire as a declared publisher's put with the layer's default options.
///
/// # Safety
/// `session` must be a live session handle; `key` and `payload` readable views.
#[no_mangle]
pub unsafe extern "C" fn zl_session_put(session: *const zl_session, key: zl_str, payload: zl_bytes) -> i32 {
    guard(|| {
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        let payload = payload.as_slice("payload")?.to_vec();
        session.session.put(key, payload).wait().map_err(|e| Failure::new(ZL_ERR_PUT, e.to_string()))
    })
}

/// `zl_session_put` with the payload handed over: the buffer is consumed (its slot nulled) whatever the outcome.
///
/// # Safety
/// `session` must be a live session handle; `key` a readable view; `payload` a slot holding a filled buffer.
#[no_mangle]
pub unsafe extern "C" fn zl_session_put_buffer(session: *const zl_session, key: zl_str, payload: *mut *mut zl_buffer) -> i32 {
    guard(|| {
        let payload = take_buffer(payload)?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        session.session.put(key, payload).wait().map_err(|e| Failure::new(ZL_ERR_PUT, e.to_string()))
    })
}

/// Checks a key expression (as written) once, for `zl_session_put_keyexpr_buffer`; it fails as a put on the
/// text would.
///
/// # Safety
/// `key` must be a readable view, `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_keyexpr_new(key: zl_str, out: *mut *mut zl_keyexpr) -> i32 {
    guard(|| {
        clear_slot(out, "key expression slot")?;
        let key = key_expr(key.as_str("key expression")?)?;
        put_slot(out, zl_keyexpr { key });
        Ok(())
    })
}

/// Releases a checked key expression; null slots are fine.
///
/// # Safety
/// `key` must be null or point to a slot holding null or a key expression handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_keyexpr_drop(key: *mut *mut zl_keyexpr) {
    guard_quiet((), || release(take_slot(key)))
}

/// `zl_session_put_buffer` on a key expression checked before: the same sample, without the text being
/// parsed again.
///
/// # Safety
/// `session` must be a live session handle; `key` a live key expression handle; `payload` a slot holding a
/// filled buffer.
#[no_mangle]
pub unsafe extern "C" fn zl_session_put_keyexpr_buffer(
    session: *const zl_session,
    key: *const zl_keyexpr,
    payload: *mut *mut zl_buffer,
) -> i32 {
    guard(|| {
        let payload = take_buffer(payload)?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key.as_ref().ok_or_else(|| Failure::null("key expression"))?;
        session.session.put(&key.key, payload).wait().map_err(|e| Failure::new(ZL_ERR_PUT, e.to_string()))
    })
}

/// Undeclares and releases a publisher; null slots are fine.
///
/// # Safety
/// `publisher` must be null or point to a slot holding null or a publisher handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_publisher_undeclare(publisher: *mut *mut zl_publisher) {
    guard_quiet((), || release(take_slot(publisher)))
}

/// Declares a subscriber whose samples go to `callback.on_sample`, on a Zenoh thread or on the thread of
/// a local put. `callback.on_drop` runs once: after a failed declaration, or when the subscription ends
/// (undeclared, or its session closed).
///
/// # Safety
/// `session` must be a live session handle, `key` a readable view, `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_subscriber_declare(
    session: *const zl_session,
    key: zl_str,
    callback: zl_sample_callback,
    out: *mut *mut zl_subscriber,
) -> i32 {
    let handler = Handler::new(callback.ctx, callback.on_sample, callback.on_drop);
    guard(move || {
        clear_slot(out, "subscriber slot")?;
        let on_sample = handler.on_item()?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        let subscriber = session
            .session
            .declare_subscriber(key)
            .callback(move |sample| {
                in_callback(|| {
                    let payload = sample.payload();
                    // Most payloads come in one piece, lent without a list of their own.
                    let mut one = [zl_bytes::from_slice(&[])];
                    let many: Vec<zl_bytes>;
                    let pieces: &[zl_bytes] = if payload.slices().nth(1).is_none() {
                        match payload.slices().next() {
                            Some(piece) if !piece.is_empty() => {
                                one[0] = zl_bytes::from_slice(piece);
                                &one
                            }
                            _ => &[],
                        }
                    } else {
                        many = payload.slices().filter(|piece| !piece.is_empty()).map(zl_bytes::from_slice).collect();
                        &many
                    };
                    let view = zl_sample_view {
                        key: zl_str::from_str(sample.key_expr().as_str()),
                        payload_pieces: pieces.as_ptr(),
                        payload_piece_count: pieces.len(),
                    };
                    on_sample(handler.ctx(), &view);
                })
            })
            .wait()
            .map_err(|e| Failure::new(ZL_ERR_DECLARE, e.to_string()))?;
        put_slot(out, zl_subscriber { _subscriber: subscriber });
        Ok(())
    })
}

/// Undeclares and releases a subscriber; its callback's `on_drop` follows once Zenoh lets it go.
///
/// # Safety
/// `subscriber` must be null or point to a slot holding null or a subscriber handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_subscriber_undeclare(subscriber: *mut *mut zl_subscriber) {
    guard_quiet((), || release(take_slot(subscriber)))
}
