// Futures that are done when they are made: what an awaitable returns when its work finished at the call.
//
// Such a future is a plain asyncio.Future of the loop, made and given its outcome at once on the caller's thread:
// it has no done-callbacks yet, so resolving it schedules nothing on the loop, and `await` takes its value
// without a suspension. asyncio's helpers (gather, wait, wait_for, shield, ensure_future) and isinstance checks
// take it as any done future; an exception no one retrieved is reported by asyncio when the future goes.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

namespace tryx::python::detail {

// A new asyncio.Future of `loop`, done with `value` as its result, or with `value` as its exception when
// `failed`. Takes its own references. nullptr with an exception set.
PyObject* new_resolved_future(PyObject* loop, PyObject* value, bool failed);

}  // namespace tryx::python::detail
