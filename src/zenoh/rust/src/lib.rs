//! The messaging layer's C ABI: sessions, publishers, subscribers, queryables, queries and gets of the
//! reference Zenoh implementation, behind opaque handles and plain C structs. `zl.h` declares every
//! export; no Rust type and no panic crosses it.

#![allow(non_camel_case_types)]

mod buffer_pool;
mod endpoint;
mod ffi;
mod pubsub;
mod query;
mod session;

pub use ffi::*;
pub use pubsub::*;
pub use query::*;
pub use session::*;
