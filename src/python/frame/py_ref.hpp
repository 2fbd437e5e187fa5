// Owned references to Python objects that may be dropped on threads without the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace tryx::python {

// One owned (strong) reference, or none. Taking a copy needs the interpreter lock. Dropping one
// does not: on a thread without the lock the release is queued and applied by the next entry
// point (or by apply_deferred_releases), so native values holding PyRefs may die anywhere.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (nullptr allowed).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object (nullptr allowed); needs the interpreter lock.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(const PyRef& other) noexcept {
    if (this != &other) reset(borrow(other.object_).release());
    return *this;
  }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A new reference for returning to Python; needs the interpreter lock.
  PyObject* new_reference() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }
  // Replaces the held reference; the new one is stored before the old one is dropped, so a
  // garbage-collector pass started by the drop never sees a dangling pointer.
  void reset(PyObject* stolen = nullptr) noexcept;
  // For tp_traverse of classes whose values hold references.
  int visit(visitproc visit, void* arg) const {
    Py_VISIT(object_);
    return 0;
  }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Drops a reference now when this thread holds the interpreter lock, else queues it.
void release_reference(PyObject* object) noexcept;
// Applies the queued releases; needs the interpreter lock. Entry points call it on the way in.
void apply_deferred_releases() noexcept;

namespace testing {

// Takes the queue's lock as a thread queuing a release does, and gives it back; let_go on the thread that held it.
void hold_deferred_releases() noexcept;
void let_go_deferred_releases() noexcept;

}  // namespace testing

}  // namespace tryx::python
