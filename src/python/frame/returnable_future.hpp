// Futures of receiving awaitables: an asyncio.Future subclass that knows whether its value reached the program.
//
// A receive (Subscriber.recv, a stream iterator's __anext__) takes its item off a queue before its future is
// resolved. When the program gives up waiting between that moment and the one where its coroutine reads the
// value (asyncio.wait_for's time-out cancels the waiting task just after the future got its result), the item
// would be lost. The future holds the item's way back until the value is taken:
//   taken        the awaiting coroutine got the value from `await`, or result() was called while no coroutine
//                awaits it (a callback of gather or wait, a direct call): the way back is dropped.
//   given back   an exception was thrown into the coroutine that awaits it (a cancellation, a time-out) after
//                the future got its value, or the future is released with its value never read: the item goes
//                back to its queue, in front of the others, and result() raises CancelledError from then on.
// Everything here runs with the interpreter lock held, on the loop's thread or wherever the future is released.
#pragma once

#include <Python.h>

#include "python/frame/awaitable.hpp"
#include "python/frame/bridge_function.hpp"

namespace tryx::python::detail {

// A new future of `loop` that can hold a way back; nullptr with an exception set.
PyObject* new_returnable_future(PyObject* loop);

// True for a future made by new_returnable_future.
bool is_returnable_future(PyObject* future) noexcept;

// Called once the future got `value` as its result: keeps `give_back` (and `value`, which it is given back
// with) until the value is taken or given back. Whatever `give_back` holds (a lock guard) lives as long.
void hold_way_back(PyObject* future, AwaitableValue value, UniqueFunction<void(AwaitableValue)> give_back);

}  // namespace tryx::python::detail
