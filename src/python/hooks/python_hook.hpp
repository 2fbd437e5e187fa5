// The adapter through which a Python callable acts as one hook of the agent core.
#pragma once

#include <memory>

#include "python/frame/py_ref.hpp"
#include "react/hooks.hpp"

namespace tryx::python {

// A hook that calls `callback(event, context)` with a new HookEvent and a copy of the context, on the user-code
// pool, and reads its answer as a decision: a HookDecision, or a str "Continue", "Abort" or "Error(message)";
// anything else goes on. A coroutine it returns runs to its end in a fresh event loop first. A callback (or
// coroutine) that raises answers Error with the exception's text ("ValueError: ..."), logged at warn level: a
// broken guard stops what it guards instead of letting it through. Nobody checks that the callback is callable.
// Made and dropped on any thread; making one needs the interpreter lock (it takes the reference).
std::shared_ptr<react::Hook> make_python_hook(PyRef callback);

}  // namespace tryx::python
