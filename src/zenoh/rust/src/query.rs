//! Queries: queryables handing received queries to a C callback, replies and error replies to them, and
//! `get` with its replies handed to a C callback until the query ends.

use std::ffi::c_void;
use std::sync::{Arc, OnceLock};
use std::time::Duration;

use zenoh::query::{ConsolidationMode, Query, Queryable};
use zenoh::Wait;

use crate::ffi::*;
use crate::session::zl_session;

/// A declared queryable; undeclared when released, which drops its callback.
pub struct zl_queryable {
    _queryable: Queryable<()>,
}

/// One copy of a received query. The querier is told that no more replies come from this queryable
/// when the last copy is released.
pub struct zl_query {
    query: Query,
    // The payload as the pieces it arrived in (a large one arrives in fragments), in order, borrowed from the
    // query's own buffers (which move with the query and are shared by its copies).
    pieces: Option<Vec<zl_bytes>>,
    // The payload as one run of bytes, for those who ask for it so: joined from the pieces on first request.
    joined: OnceLock<Arc<Vec<u8>>>,
}

impl zl_query {
    fn new(query: Query) -> Self {
        let pieces = query
            .payload()
            .map(|bytes| bytes.slices().filter(|piece| !piece.is_empty()).map(zl_bytes::from_slice).collect());
        zl_query { query, pieces, joined: OnceLock::new() }
    }

    /// The payload as one run of bytes, borrowed while this copy lives.
    fn payload(&self) -> Option<zl_bytes> {
        let pieces = self.pieces.as_ref()?;
        Some(match pieces.as_slice() {
            [] => zl_bytes::from_slice(&[]),
            [one] => *one,
            many => {
                let joined = self.joined.get_or_init(|| {
                    // Safety: the pieces borrow the query's buffers, which live as long as `self`.
                    let slices = many.iter().map(|piece| unsafe { piece.as_slice("payload piece") }.unwrap_or(&[]));
                    Arc::new(slices.flatten().copied().collect())
                });
                zl_bytes::from_slice(joined)
            }
        })
    }
}

pub type zl_on_query = extern "C" fn(ctx: *mut c_void, query: *mut zl_query);

/// `on_query` receives an owned query: the callee releases it with `zl_query_release`.
#[repr(C)]
pub struct zl_query_callback {
    pub ctx: *mut c_void,
    pub on_query: Option<zl_on_query>,
    pub on_drop: Option<extern "C" fn(*mut c_void)>,
}

/// One reply, borrowed for the length of the `on_reply` call. A successful reply has `ok` true, its
/// key and payload; an error reply has `ok` false, its payload and its encoding as text (`key` empty).
/// The payload is lent as the pieces it arrived in (a large one arrives in fragments), in order, so that
/// the callee copies it once to where it needs it instead of it being joined first.
#[repr(C)]
pub struct zl_reply_view {
    pub ok: bool,
    pub key: zl_str,
    pub payload_pieces: *const zl_bytes,
    pub payload_piece_count: usize,
    pub encoding: zl_str,
}

pub type zl_on_reply = extern "C" fn(ctx: *mut c_void, reply: *const zl_reply_view);

#[repr(C)]
pub struct zl_reply_callback {
    pub ctx: *mut c_void,
    pub on_reply: Option<zl_on_reply>,
    pub on_drop: Option<extern "C" fn(*mut c_void)>,
}

pub const ZL_CONSOLIDATION_AUTO: i32 = 0;
pub const ZL_CONSOLIDATION_NONE: i32 = 1;

/// Options of `zl_session_get`; a zeroed struct means no payload, the session's default time-out and
/// automatic consolidation.
#[repr(C)]
pub struct zl_get_options {
    pub has_payload: bool,
    pub payload: zl_bytes,
    pub has_timeout: bool,
    pub timeout_ms: u64,
    pub consolidation: i32,
    /// When not null, the payload handed over (`has_payload` and `payload` are then not read): the get
    /// consumes it whatever the outcome.
    pub payload_buffer: *mut zl_buffer,
}

// Longer time-outs are cut to this (a year): the layer adds them to clocks, which must not overflow.
const MAX_TIMEOUT_MS: u64 = 365 * 24 * 3600 * 1000;

/// Declares a queryable (not complete, answering local and remote queries) whose queries go to
/// `callback.on_query`. `callback.on_drop` runs once: after a failed declaration, or when the
/// queryable ends (undeclared, or its session closed).
///
/// # Safety
/// `session` must be a live session handle, `key` a readable view, `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_queryable_declare(
    session: *const zl_session,
    key: zl_str,
    callback: zl_query_callback,
    out: *mut *mut zl_queryable,
) -> i32 {
    let handler = Handler::new(callback.ctx, callback.on_query, callback.on_drop);
    guard(move || {
        clear_slot(out, "queryable slot")?;
        let on_query = handler.on_item()?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        let queryable = session
            .session
            .declare_queryable(key)
            .callback(move |query| {
                in_callback(|| {
                    let query = Box::into_raw(Box::new(zl_query::new(query)));
                    on_query(handler.ctx(), query);
                })
            })
            .wait()
            .map_err(|e| Failure::new(ZL_ERR_DECLARE, e.to_string()))?;
        put_slot(out, zl_queryable { _queryable: queryable });
        Ok(())
    })
}

/// Undeclares and releases a queryable; its callback's `on_drop` follows once Zenoh lets it go.
///
/// # Safety
/// `queryable` must be null or point to a slot holding null or a queryable handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_queryable_undeclare(queryable: *mut *mut zl_queryable) {
    guard_quiet((), || release(take_slot(queryable)))
}

/// Another copy of the same query.
///
/// # Safety
/// `query` must be a live query handle; `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_query_clone(query: *const zl_query, out: *mut *mut zl_query) -> i32 {
    guard(|| {
        clear_slot(out, "query slot")?;
        let query = query.as_ref().ok_or_else(|| Failure::null("query"))?;
        put_slot(out, zl_query { query: query.query.clone(), pieces: query.pieces.clone(), joined: query.joined.clone() });
        Ok(())
    })
}

/// Releases one copy; releasing the last copy ends the query for this queryable. Null slots are fine.
///
/// # Safety
/// `query` must be null or point to a slot holding null or a query handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_query_release(query: *mut *mut zl_query) {
    guard_quiet((), || release(take_slot(query)))
}

/// The query's key expression, borrowed while the query lives.
///
/// # Safety
/// `query` must be a live query handle or null (empty text).
#[no_mangle]
pub unsafe extern "C" fn zl_query_key(query: *const zl_query) -> zl_str {
    guard_quiet(zl_str::from_str(""), || match query.as_ref() {
        Some(query) => zl_str::from_str(query.query.key_expr().as_str()),
        None => zl_str::from_str(""),
    })
}

/// The query's selector parameters (the text after "?"), borrowed while the query lives.
///
/// # Safety
/// `query` must be a live query handle or null (empty text).
#[no_mangle]
pub unsafe extern "C" fn zl_query_parameters(query: *const zl_query) -> zl_str {
    guard_quiet(zl_str::from_str(""), || match query.as_ref() {
        Some(query) => zl_str::from_str(query.query.parameters().as_str()),
        None => zl_str::from_str(""),
    })
}

/// Whether the query carries a payload; when it does, `out` borrows it, as one run of bytes, while the query
/// lives (a payload that arrived in pieces is joined on the first such request).
///
/// # Safety
/// `query` must be a live query handle or null; `out` writable or null.
#[no_mangle]
pub unsafe extern "C" fn zl_query_payload(query: *const zl_query, out: *mut zl_bytes) -> bool {
    guard_quiet(false, || {
        let Some(payload) = query.as_ref().and_then(|query| query.payload()) else { return false };
        if let Some(out) = out.as_mut() {
            *out = payload;
        }
        true
    })
}

/// Whether the query carries a payload; when it does, `pieces` and `count` borrow the pieces it arrived in, in
/// order, while the query lives, so that the callee copies it once to where it needs it.
///
/// # Safety
/// `query` must be a live query handle or null; `pieces` and `count` writable or null.
#[no_mangle]
pub unsafe extern "C" fn zl_query_payload_pieces(
    query: *const zl_query,
    pieces: *mut *const zl_bytes,
    count: *mut usize,
) -> bool {
    guard_quiet(false, || {
        let Some(held) = query.as_ref().and_then(|query| query.pieces.as_ref()) else { return false };
        if let Some(pieces) = pieces.as_mut() {
            *pieces = held.as_ptr();
        }
        if let Some(count) = count.as_mut() {
            *count = held.len();
        }
        true
    })
}

/// Replies to the query with a sample on `key`; fails with ZL_ERR_KEYEXPR for a key that is not a key
/// expression and ZL_ERR_REPLY when the layer refuses the reply (for example a key outside the query's).
///
/// # Safety
/// `query` must be a live query handle; `key` and `payload` readable views.
#[no_mangle]
pub unsafe extern "C" fn zl_query_reply(query: *const zl_query, key: zl_str, payload: zl_bytes) -> i32 {
    guard(|| {
        let query = query.as_ref().ok_or_else(|| Failure::null("query"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        let payload = payload.as_slice("payload")?.to_vec();
        query.query.reply(key, payload).wait().map_err(|e| Failure::new(ZL_ERR_REPLY, e.to_string()))
    })
}

/// `zl_query_reply` with the payload handed over: the buffer is consumed (its slot nulled) whatever the outcome.
///
/// # Safety
/// `query` must be a live query handle; `key` a readable view; `payload` a slot holding a filled buffer.
#[no_mangle]
pub unsafe extern "C" fn zl_query_reply_buffer(query: *const zl_query, key: zl_str, payload: *mut *mut zl_buffer) -> i32 {
    guard(|| {
        let payload = take_buffer(payload)?;
        let query = query.as_ref().ok_or_else(|| Failure::null("query"))?;
        let key = key_expr(key.as_str("key expression")?)?;
        query.query.reply(key, payload).wait().map_err(|e| Failure::new(ZL_ERR_REPLY, e.to_string()))
    })
}

/// Sends an error reply carrying `payload` (the layer's default encoding).
///
/// # Safety
/// `query` must be a live query handle; `payload` a readable view.
#[no_mangle]
pub unsafe extern "C" fn zl_query_reply_err(query: *const zl_query, payload: zl_bytes) -> i32 {
    guard(|| {
        let query = query.as_ref().ok_or_else(|| Failure::null("query"))?;
        let payload = payload.as_slice("payload")?.to_vec();
        query.query.reply_err(payload).wait().map_err(|e| Failure::new(ZL_ERR_REPLY, e.to_string()))
    })
}

/// Sends a query on `selector` (a key expression, optionally "?" and parameters). Each reply goes to
/// `callback.on_reply` on a Zenoh thread or on the thread of a local replier; `callback.on_drop` runs once
/// when the query has ended (every replier finished, or the time-out passed) or when the get fails.
/// A query cut by its time-out receives the layer's own error reply ("Timeout") before it ends.
///
/// # Safety
/// `session` must be a live session handle, `selector` a readable view, `options` null or readable.
#[no_mangle]
pub unsafe extern "C" fn zl_session_get(
    session: *const zl_session,
    selector: zl_str,
    options: *const zl_get_options,
    callback: zl_reply_callback,
) -> i32 {
    let handler = Handler::new(callback.ctx, callback.on_reply, callback.on_drop);
    // A handed-over payload is taken first, so that it is freed on every failure.
    let mut buffer = options.as_ref().map(|options| options.payload_buffer).filter(|buffer| !buffer.is_null());
    let handed = buffer.as_mut().map(|buffer| take_buffer(buffer));
    guard(move || {
        let on_reply = handler.on_item()?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        let selector = selector.as_str("selector")?;
        let mut builder = session.session.get(selector);
        if let Some(options) = options.as_ref() {
            if let Some(handed) = handed {
                builder = builder.payload(handed?);
            } else if options.has_payload {
                builder = builder.payload(options.payload.as_slice("payload")?.to_vec());
            }
            if options.has_timeout {
                builder = builder.timeout(Duration::from_millis(options.timeout_ms.min(MAX_TIMEOUT_MS)));
            }
            builder = match options.consolidation {
                ZL_CONSOLIDATION_AUTO => builder,
                ZL_CONSOLIDATION_NONE => builder.consolidation(ConsolidationMode::None),
                other => return Err(Failure::new(ZL_ERR_ARGUMENT, format!("unknown consolidation mode {other}"))),
            };
        }
        builder
            .callback(move |reply| {
                in_callback(|| {
                    let (ok, key, payload, encoding) = match reply.result() {
                        Ok(sample) => (true, sample.key_expr().as_str(), sample.payload(), String::new()),
                        Err(error) => (false, "", error.payload(), error.encoding().to_string()),
                    };
                    let pieces: Vec<zl_bytes> =
                        payload.slices().filter(|piece| !piece.is_empty()).map(zl_bytes::from_slice).collect();
                    let view = zl_reply_view {
                        ok,
                        key: zl_str::from_str(key),
                        payload_pieces: pieces.as_ptr(),
                        payload_piece_count: pieces.len(),
                        encoding: zl_str::from_str(&encoding),
                    };
                    on_reply(handler.ctx(), &view);
                })
            })
            .wait()
            .map_err(|e| Failure::new(ZL_ERR_GET, e.to_string()))
    })
}
