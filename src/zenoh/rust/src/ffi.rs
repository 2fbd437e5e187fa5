//! Shared pieces of the C ABI: borrowed views, status codes, the thread-local error text and the panic guard.

use std::any::Any;
use std::cell::RefCell;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicBool, Ordering};

use zenoh::bytes::ZBytes;

use crate::buffer_pool;

/// A borrowed UTF-8 text: `data` may be null only when `len` is 0.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct zl_str {
    pub data: *const u8,
    pub len: usize,
}

/// A borrowed run of bytes: `data` may be null only when `len` is 0.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct zl_bytes {
    pub data: *const u8,
    pub len: usize,
}

pub const ZL_OK: i32 = 0;
pub const ZL_ERR_CONFIG: i32 = -1;
pub const ZL_ERR_OPEN: i32 = -2;
pub const ZL_ERR_KEYEXPR: i32 = -3;
pub const ZL_ERR_DECLARE: i32 = -4;
pub const ZL_ERR_PUT: i32 = -5;
pub const ZL_ERR_GET: i32 = -6;
pub const ZL_ERR_REPLY: i32 = -7;
pub const ZL_ERR_ARGUMENT: i32 = -8;
pub const ZL_ERR_PANIC: i32 = -9;

impl zl_str {
    pub fn from_str(text: &str) -> Self {
        zl_str { data: text.as_ptr(), len: text.len() }
    }

    /// The text, or an argument error when the pointer is null with a length or the bytes are not UTF-8.
    ///
    /// # Safety
    /// `data` must point to `len` readable bytes that outlive the returned borrow.
    pub unsafe fn as_str<'a>(self, what: &str) -> Result<&'a str, Failure> {
        let bytes = self.as_slice(what)?;
        std::str::from_utf8(bytes).map_err(|_| Failure::new(ZL_ERR_ARGUMENT, format!("{what} is not valid UTF-8")))
    }

    unsafe fn as_slice<'a>(self, what: &str) -> Result<&'a [u8], Failure> {
        raw_slice(self.data, self.len, what)
    }
}

impl zl_bytes {
    pub fn from_slice(bytes: &[u8]) -> Self {
        zl_bytes { data: bytes.as_ptr(), len: bytes.len() }
    }

    /// # Safety
    /// `data` must point to `len` readable bytes that outlive the returned borrow.
    pub unsafe fn as_slice<'a>(self, what: &str) -> Result<&'a [u8], Failure> {
        raw_slice(self.data, self.len, what)
    }
}

unsafe fn raw_slice<'a>(data: *const u8, len: usize, what: &str) -> Result<&'a [u8], Failure> {
    if len == 0 {
        return Ok(&[]);
    }
    if data.is_null() {
        return Err(Failure::new(ZL_ERR_ARGUMENT, format!("{what} is null")));
    }
    Ok(std::slice::from_raw_parts(data, len))
}

/// A run of bytes that the C side fills and then hands to a put, reply or get, which send it as it is: the
/// bytes go to the layer without another copy. A large one comes from, and returns to, the buffer pool.
pub struct zl_buffer {
    bytes: Vec<u8>,
    len: usize,
}

impl zl_buffer {
    /// The filled bytes.
    ///
    /// # Safety
    /// The C side must have written all `len` bytes at `zl_buffer_data`.
    unsafe fn into_payload(mut self) -> ZBytes {
        self.bytes.set_len(self.len);
        buffer_pool::payload(std::mem::take(&mut self.bytes))
    }
}

impl Drop for zl_buffer {
    fn drop(&mut self) {
        buffer_pool::give_back(std::mem::take(&mut self.bytes));
    }
}

/// Takes the bytes of a buffer handed over through `slot` (nulling it) as the payload to send, or an argument error
/// for none.
///
/// # Safety
/// `slot` must be null or a slot holding null or a filled buffer of this layer.
pub unsafe fn take_buffer(slot: *mut *mut zl_buffer) -> Result<ZBytes, Failure> {
    take_slot(slot).map(|buffer| buffer.into_payload()).ok_or_else(|| Failure::null("payload buffer"))
}

/// A new buffer of `len` bytes, to be filled at `zl_buffer_data` before it is handed over.
///
/// # Safety
/// `out` must be a writable slot.
#[no_mangle]
pub unsafe extern "C" fn zl_buffer_new(len: usize, out: *mut *mut zl_buffer) -> i32 {
    guard(|| {
        clear_slot(out, "buffer slot")?;
        put_slot(out, zl_buffer { bytes: buffer_pool::take(len), len });
        Ok(())
    })
}

/// Where the buffer's `len` bytes are written; null for a null buffer.
///
/// # Safety
/// `buffer` must be null or a live buffer handle.
#[no_mangle]
pub unsafe extern "C" fn zl_buffer_data(buffer: *mut zl_buffer) -> *mut u8 {
    guard_quiet(std::ptr::null_mut(), || match buffer.as_mut() {
        Some(buffer) => buffer.bytes.as_mut_ptr(),
        None => std::ptr::null_mut(),
    })
}

/// Releases a buffer that was not handed over; null slots are fine.
///
/// # Safety
/// `buffer` must be null or point to a slot holding null or a buffer handle of this layer.
#[no_mangle]
pub unsafe extern "C" fn zl_buffer_drop(buffer: *mut *mut zl_buffer) {
    guard_quiet((), || release(take_slot(buffer)))
}

static POOL_HOLD: std::sync::Mutex<Option<std::sync::mpsc::Sender<()>>> = std::sync::Mutex::new(None);

/// Tests only: holds the buffers' pool lock on a thread of the layer's until `zl_testing_let_go_buffer_pool`.
#[no_mangle]
pub extern "C" fn zl_testing_hold_buffer_pool() {
    guard_quiet((), || {
        let release = buffer_pool::hold_for_testing();
        *POOL_HOLD.lock().unwrap_or_else(|poisoned| poisoned.into_inner()) = Some(release);
    })
}

/// Tests only: lets go of the hold taken by `zl_testing_hold_buffer_pool` (nothing without one).
#[no_mangle]
pub extern "C" fn zl_testing_let_go_buffer_pool() {
    guard_quiet((), || {
        POOL_HOLD.lock().unwrap_or_else(|poisoned| poisoned.into_inner()).take();
    })
}

/// A failed call: its status code and the text the caller reads back with `zl_last_error`.
pub struct Failure {
    pub status: i32,
    pub text: String,
}

impl Failure {
    pub fn new(status: i32, text: impl Into<String>) -> Self {
        Failure { status, text: text.into() }
    }

    pub fn null(what: &str) -> Self {
        Failure::new(ZL_ERR_ARGUMENT, format!("{what} is null"))
    }
}

thread_local! {
    static LAST_ERROR: RefCell<String> = const { RefCell::new(String::new()) };
}

fn set_last_error(text: String) {
    LAST_ERROR.with(|slot| *slot.borrow_mut() = text);
}

/// The error text of the last call on this thread that returned a non-zero status. The view stays valid
/// until the next failing call on the same thread; the caller copies it at once.
#[no_mangle]
pub extern "C" fn zl_last_error() -> zl_str {
    LAST_ERROR.with(|slot| {
        let text = slot.borrow();
        zl_str { data: text.as_ptr(), len: text.len() }
    })
}

/// A failure text without the source locations that the Zenoh library appends to each of its errors
/// (" at <source file>:<line>.", before any " - Caused by "): they name files of the machine that built the
/// layer, which mean nothing to a user. The messages themselves are kept.
pub fn without_source_locations(text: &str) -> String {
    let mut kept = String::with_capacity(text.len());
    let mut rest = text;
    while let Some((start, end)) = next_source_location(rest) {
        kept.push_str(&rest[..start]);
        rest = &rest[end..];
    }
    kept.push_str(rest);
    kept
}

/// The byte range of the first " at <path>.rs:<line>" in the text, with the "." that ends it.
fn next_source_location(text: &str) -> Option<(usize, usize)> {
    let mut from = 0;
    while let Some(offset) = text[from..].find(".rs:") {
        let marker = from + offset;
        let line_start = marker + ".rs:".len();
        let line_end = line_start + text[line_start..].bytes().take_while(u8::is_ascii_digit).count();
        if line_end > line_start {
            // The nearest " at " before the file name; a path always holds a separator.
            if let Some(at) = text[..marker].rfind(" at ") {
                if text[at..marker].contains(['/', '\\']) {
                    let end = if text[line_end..].starts_with('.') { line_end + 1 } else { line_end };
                    return Some((at, end));
                }
            }
        }
        from = line_start;
    }
    None
}

pub fn panic_text(payload: &(dyn Any + Send)) -> String {
    let detail = if let Some(text) = payload.downcast_ref::<&str>() {
        (*text).to_string()
    } else if let Some(text) = payload.downcast_ref::<String>() {
        text.clone()
    } else {
        "unknown panic".to_string()
    };
    format!("panic in the messaging layer: {detail}")
}

// Set once any export or callback of the layer has panicked. A panic can leave the Zenoh session's locks
// poisoned, and dropping a session or a declaration then panics again inside a destructor, which aborts the
// process; from then on releases leak what they would have dropped instead.
static PANICKED: AtomicBool = AtomicBool::new(false);

fn note_panic() {
    PANICKED.store(true, Ordering::SeqCst);
}

/// Drops a released handle, or leaks it once the layer has panicked (see PANICKED).
pub fn release<T>(handle: Option<Box<T>>) {
    if let Some(handle) = handle {
        if PANICKED.load(Ordering::SeqCst) {
            std::mem::forget(handle);
        } else {
            drop(handle);
        }
    }
}

/// Runs one export: its status, with the error text kept for `zl_last_error`; a panic becomes ZL_ERR_PANIC.
pub fn guard(body: impl FnOnce() -> Result<(), Failure>) -> i32 {
    match catch_unwind(AssertUnwindSafe(body)) {
        Ok(Ok(())) => ZL_OK,
        Ok(Err(failure)) => {
            set_last_error(without_source_locations(&failure.text));
            failure.status
        }
        Err(payload) => {
            note_panic();
            set_last_error(panic_text(payload.as_ref()));
            ZL_ERR_PANIC
        }
    }
}

/// Runs an export that cannot report anything (releases, accessors); a panic is swallowed.
pub fn guard_quiet<T>(fallback: T, body: impl FnOnce() -> T) -> T {
    catch_unwind(AssertUnwindSafe(body)).unwrap_or_else(|_| {
        note_panic();
        fallback
    })
}

/// Takes the box out of a consumed `**` slot and nulls the slot; null slots and null boxes give None.
///
/// # Safety
/// `slot`, when not null, must hold null or a pointer made by `Box::into_raw` of the same type.
pub unsafe fn take_slot<T>(slot: *mut *mut T) -> Option<Box<T>> {
    if slot.is_null() || (*slot).is_null() {
        return None;
    }
    let boxed = Box::from_raw(*slot);
    *slot = std::ptr::null_mut();
    Some(boxed)
}

/// Writes a new handle into an out slot (checked for null before any work is done).
///
/// # Safety
/// `out` must be a valid, writable pointer.
pub unsafe fn put_slot<T>(out: *mut *mut T, value: T) {
    *out = Box::into_raw(Box::new(value));
}

/// Checks an out slot and clears it, so that it stays null on every failure.
///
/// # Safety
/// `out`, when not null, must be writable.
pub unsafe fn clear_slot<T>(out: *mut *mut T, what: &str) -> Result<(), Failure> {
    if out.is_null() {
        return Err(Failure::null(what));
    }
    *out = std::ptr::null_mut();
    Ok(())
}

/// A callback travelling across the ABI as {ctx, on_item, on_drop}. Owned by the Rust side once handed
/// over: `on_drop(ctx)` runs exactly once, when the Rust side lets it go (undeclaration, end of a query,
/// session close, or a failed declaration).
pub struct Handler<F: Copy> {
    ctx: *mut std::ffi::c_void,
    on_item: Option<F>,
    on_drop: Option<extern "C" fn(*mut std::ffi::c_void)>,
}

// The C side promises that ctx and both functions may be used from any thread.
unsafe impl<F: Copy> Send for Handler<F> {}
unsafe impl<F: Copy> Sync for Handler<F> {}

impl<F: Copy> Handler<F> {
    pub fn new(ctx: *mut std::ffi::c_void, on_item: Option<F>, on_drop: Option<extern "C" fn(*mut std::ffi::c_void)>) -> Self {
        Handler { ctx, on_item, on_drop }
    }

    pub fn ctx(&self) -> *mut std::ffi::c_void {
        self.ctx
    }

    pub fn on_item(&self) -> Result<F, Failure> {
        self.on_item.ok_or_else(|| Failure::null("callback on_item"))
    }
}

impl<F: Copy> Drop for Handler<F> {
    fn drop(&mut self) {
        if let Some(on_drop) = self.on_drop.take() {
            on_drop(self.ctx);
        }
    }
}

/// Makes a key expression from a text by the layer's rules, unchanged (no canonisation).
pub fn key_expr(text: &str) -> Result<zenoh::key_expr::KeyExpr<'static>, Failure> {
    zenoh::key_expr::KeyExpr::try_from(text.to_string()).map_err(|e| Failure::new(ZL_ERR_KEYEXPR, e.to_string()))
}

/// Runs a callback body on a Zenoh thread; a panic there is swallowed rather than unwinding into Zenoh.
pub fn in_callback(body: impl FnOnce()) {
    if catch_unwind(AssertUnwindSafe(body)).is_err() {
        note_panic();
    }
}
