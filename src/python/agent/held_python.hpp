// Parts of an agent (Python hooks, plugins and tools) that hold Python objects, as the garbage collector sees
// them through the agent or registry that holds the part.
#pragma once

#include <Python.h>

#include <vector>

#include "python/frame/py_ref.hpp"

namespace tryx::python {

// Implemented next to the core interface (Hook, Plugin, AsyncTool) by each adapter that keeps Python references.
// Both calls need the interpreter lock and are made only while the caller is the part's one holder.
class HoldsPython {
 public:
  virtual ~HoldsPython() = default;
  // Py_VISIT of every reference the part holds.
  virtual int traverse(visitproc visit, void* arg) const = 0;
  // Moves every reference into `dropped`, which the caller releases once it holds no lock (releasing one may
  // run any Python code). The part stays usable and calls no Python afterwards.
  virtual void clear(std::vector<PyRef>& dropped) = 0;
};

// Calls `fn(part)` when `handle` (a shared_ptr of a core hook, plugin or tool) is the part's only holder and the
// part holds Python objects. A part that someone else holds too (a run in progress) is not the owner's to report.
template <class Handle, class Fn>
void if_sole_holder(const Handle& handle, Fn& fn) {
  if (handle.use_count() != 1) return;
  if (auto* held = dynamic_cast<HoldsPython*>(handle.get())) fn(*held);
}

// The two garbage-collector operations of an owner of several parts, given its walk: `for_each_owned(fn)` calls
// fn on every part the owner alone holds.
template <class ForEachOwned>
int traverse_parts(const ForEachOwned& for_each_owned, visitproc visit, void* arg) {
  int result = 0;
  for_each_owned([&](HoldsPython& part) {
    if (result == 0) result = part.traverse(visit, arg);
  });
  return result;
}

template <class ForEachOwned>
void clear_parts(const ForEachOwned& for_each_owned) {
  std::vector<PyRef> dropped;
  for_each_owned([&](HoldsPython& part) { part.clear(dropped); });
  // Released only here, after the walk's locks: dropping one may run Python code that uses the owner.
}

}  // namespace tryx::python
