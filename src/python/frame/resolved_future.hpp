// Futures that are done when they are made: what an awaitable returns when its work finished at the call.
//
// Such a future never suspends anyone, so it needs none of asyncio.Future's machinery (callback list, state
// changes, the loop's debug setting looked up at creation): it answers the future protocol that asyncio's
// helpers use (done, result, exception, add_done_callback, get_loop, _asyncio_future_blocking, ...) from its
// one value, and `await` hands that value over without a suspension. asyncio.isfuture says yes to it, so
// gather, wait, wait_for, shield and ensure_future take it as they take a done asyncio.Future; like any
// future it is not a coroutine, and create_task refuses it. Awaiting it again gives the same value again. An
// exception that no one retrieved is reported through the loop's exception handler when the future goes, as
// asyncio does. Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

namespace tryx::python::detail {

// A new future of `loop`, done with `value` as its result, or with `value` as its exception when `failed`.
// Takes its own references. nullptr with an exception set.
PyObject* new_resolved_future(PyObject* loop, PyObject* value, bool failed);

}  // namespace tryx::python::detail
