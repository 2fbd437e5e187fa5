//! Payload buffers kept for reuse. A large payload's buffer comes back here once the layer has sent it and every
//! other holder has let go, instead of going back to the allocator, so that the next large payload is written to
//! pages that are already mapped instead of fresh ones faulted in page by page (which took most of a 1 MB call's
//! time). The allocator's own settings are left as the host process has them.

use std::sync::Mutex;

use zenoh::bytes::ZBytes;

/// Smaller buffers come from the allocator and go back to it (they are served from its free lists anyway).
const SMALLEST_KEPT: usize = 64 << 10;
/// Larger buffers are not kept, so that one rare large payload does not stay in memory.
const LARGEST_KEPT: usize = 8 << 20;
/// How many buffers are kept at most; with LARGEST_KEPT, the most an idle pool holds (32 MiB).
const MOST_KEPT: usize = 4;

static KEPT: Mutex<Vec<Vec<u8>>> = Mutex::new(Vec::new());

fn kept_size(capacity: usize) -> bool {
    (SMALLEST_KEPT..=LARGEST_KEPT).contains(&capacity)
}

/// An empty buffer with room for `len` bytes: a kept one that fits (at most twice as large), else a new one.
pub fn take(len: usize) -> Vec<u8> {
    if kept_size(len) {
        let mut kept = KEPT.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        if let Some(i) = kept.iter().position(|buffer| buffer.capacity() >= len && buffer.capacity() / 2 <= len) {
            return kept.swap_remove(i);
        }
    }
    Vec::with_capacity(len)
}

/// Keeps a buffer for reuse when it is of a kept size (the oldest kept one goes when the pool is full, so that the
/// pool follows the sizes in use); frees it otherwise.
pub fn give_back(mut buffer: Vec<u8>) {
    if !kept_size(buffer.capacity()) {
        return;
    }
    buffer.clear();
    let mut kept = KEPT.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
    if kept.len() == MOST_KEPT {
        kept.remove(0);
    }
    kept.push(buffer);
}

/// A filled buffer as a payload; it goes back to the pool when the last holder of the payload lets go.
struct Returning(Vec<u8>);

impl AsRef<[u8]> for Returning {
    fn as_ref(&self) -> &[u8] {
        &self.0
    }
}

impl Drop for Returning {
    fn drop(&mut self) {
        give_back(std::mem::take(&mut self.0));
    }
}

/// Tests only: the pool's lock held by a thread of its own until the sender returned is dropped or sent to.
pub fn hold_for_testing() -> std::sync::mpsc::Sender<()> {
    let (taken_tx, taken_rx) = std::sync::mpsc::channel();
    let (release_tx, release_rx) = std::sync::mpsc::channel::<()>();
    std::thread::spawn(move || {
        let _held = KEPT.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        let _ = taken_tx.send(());
        let _ = release_rx.recv();
    });
    let _ = taken_rx.recv();
    release_tx
}

/// The payload the layer sends for `bytes`, without copying them.
pub fn payload(bytes: Vec<u8>) -> ZBytes {
    if kept_size(bytes.capacity()) {
        ZBytes::from(bytes::Bytes::from_owner(Returning(bytes)))
    } else {
        ZBytes::from(bytes)
    }
}
