//! Configurations and sessions: parsing the JSON5 configuration text, opening, sharing and closing a session.

use zenoh::{Config, Session, Wait};

use crate::endpoint::{configured_endpoints, open_failure};
use crate::ffi::*;

/// A parsed and checked session configuration.
pub struct zl_config {
    pub(crate) config: Config,
}

/// One share of an open session; the session closes when its last share is released.
pub struct zl_session {
    pub(crate) session: Session,
}

/// The layer's default configuration.
///
/// # Safety
/// `out` must be a writable slot; it holds the new configuration on success and null on failure.
#[no_mangle]
pub unsafe extern "C" fn zl_config_default(out: *mut *mut zl_config) -> i32 {
    guard(|| {
        clear_slot(out, "config slot")?;
        put_slot(out, zl_config { config: Config::default() });
        Ok(())
    })
}

/// Reads a JSON5 configuration text and checks it; a refused text fails with ZL_ERR_CONFIG and the
/// layer's own error text.
///
/// # Safety
/// `text` must be a readable view; `out` a writable slot (null on failure).
#[no_mangle]
pub unsafe extern "C" fn zl_config_from_json5(text: zl_str, out: *mut *mut zl_config) -> i32 {
    guard(|| {
        clear_slot(out, "config slot")?;
        let text = text.as_str("configuration text")?;
        let config = Config::from_json5(text).map_err(|e| Failure::new(ZL_ERR_CONFIG, e.to_string()))?;
        put_slot(out, zl_config { config });
        Ok(())
    })
}

/// Sets one setting of a configuration, `key` a path such as "scouting/multicast/enabled" and `value` a
/// JSON5 text; a refused key or value fails with ZL_ERR_CONFIG and the layer's text.
///
/// # Safety
/// `config` must be a live configuration handle; `key` and `value` readable views.
#[no_mangle]
pub unsafe extern "C" fn zl_config_insert_json5(config: *mut zl_config, key: zl_str, value: zl_str) -> i32 {
    guard(|| {
        let config = config.as_mut().ok_or_else(|| Failure::null("configuration"))?;
        let key = key.as_str("configuration key")?;
        let value = value.as_str("configuration value")?;
        config.config.insert_json5(key, value).map_err(|e| Failure::new(ZL_ERR_CONFIG, e.to_string()))
    })
}

/// Releases a configuration that was not given to `zl_session_open`; null slots are fine.
///
/// # Safety
/// `config` must be null or point to a slot holding null or a configuration made by this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_config_drop(config: *mut *mut zl_config) {
    guard_quiet((), || release(take_slot(config)))
}

/// Opens a session. Consumes the configuration (the slot is nulled whatever the outcome); a failed open
/// gives ZL_ERR_OPEN with the layer's error text (see `open_failure`) and leaves `out` null.
///
/// # Safety
/// `config` must point to a slot holding a configuration made by this layer; `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_session_open(config: *mut *mut zl_config, out: *mut *mut zl_session) -> i32 {
    guard(|| {
        let config = take_slot(config);
        clear_slot(out, "session slot")?;
        let config = config.ok_or_else(|| Failure::null("configuration"))?;
        let endpoints = configured_endpoints(&config.config);
        let session = zenoh::open(config.config).wait().map_err(|e| {
            Failure::new(ZL_ERR_OPEN, open_failure(&without_source_locations(&e.to_string()), &endpoints))
        })?;
        put_slot(out, zl_session { session });
        Ok(())
    })
}

/// A new share of the same session.
///
/// # Safety
/// `session` must be a live session handle; `out` a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_session_clone(session: *const zl_session, out: *mut *mut zl_session) -> i32 {
    guard(|| {
        clear_slot(out, "session slot")?;
        let session = session.as_ref().ok_or_else(|| Failure::null("session"))?;
        put_slot(out, zl_session { session: session.session.clone() });
        Ok(())
    })
}

/// Releases one share; releasing the last share closes the session, which ends every declaration made
/// on it (their callbacks are dropped). Blocks while the session closes. Null slots are fine.
///
/// # Safety
/// `session` must be null or point to a slot holding null or a session handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_session_release(session: *mut *mut zl_session) {
    guard_quiet((), || release(take_slot(session)))
}
