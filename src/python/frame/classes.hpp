// Python classes of the system: object layout, borrow counter, type objects made once per process.
#pragma once

#include <Python.h>

#include <atomic>
#include <concepts>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process_stamp.hpp"
#include "python/frame/arguments.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/error_value.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/interpreter_released.hpp"

namespace tryx::python {

// Guards the native value of one object: 0 free, n > 0 shared borrows, -1 one exclusive borrow.
// Never blocks: a conflicting borrow is refused at once.
class BorrowFlag {
 public:
  bool try_share() noexcept {
    Py_ssize_t current = count_.load(std::memory_order_relaxed);
    do {
      if (current == -1) return false;
    } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void unshare() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    Py_ssize_t expected = 0;
    return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unexclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<Py_ssize_t> count_{0};
};

// The Python object of a class whose native value is T. The value is set right after allocation and
// released at deallocation, in the process that made it: a forked copy that inherited the object leaves its
// value alone (what it holds belongs to the parent's threads and children) and lets the object's memory go.
template <class T>
struct ObjectOf {
  PyObject_HEAD
  BorrowFlag borrow;
  ProcessStamp made;
  std::optional<T> value;
};

template <class T>
ObjectOf<T>* object_cast(PyObject* object) noexcept {
  return reinterpret_cast<ObjectOf<T>*>(object);
}

// What a native value type may declare about itself:
//   static constexpr bool frozen = true;               no borrow counter; only ever read shared (its
//                                                       state sits behind its own locks)
//   static constexpr bool release_without_gil = true;  its destructor may block (joins threads, closes
//                                                       sessions, kills children): run it with the
//                                                       interpreter lock released
//   int traverse(visitproc visit, void* arg) const;    it holds Python objects (PyRef): the class then
//   void clear();                                      takes part in garbage collection
template <class T>
constexpr bool is_frozen() {
  if constexpr (requires { T::frozen; }) return T::frozen;
  return false;
}
template <class T>
constexpr bool releases_without_gil() {
  if constexpr (requires { T::release_without_gil; }) return T::release_without_gil;
  return false;
}
// What an object inherited through a fork may do in the copy. Every native value type declares it, one of:
//   static constexpr bool works_in_forked_copy = true;      its methods run in the copy as in the parent (plain
//                                                           values; objects whose work the copy can redo itself)
//   std::optional<ErrorValue> refusal_in_forked_copy() const;   nullopt where this object works in the copy, else
//                                                           the error every call raises there; it may read only
//                                                           what never changes after the object was made, and
//                                                           the state words of fork-aware locks
// The frame asks it on entry of every method, property and slot, before any borrow, lock or wait; a class has no
// fork check of its own. A method declared in the method table to read only stored values (stored_value_method in
// frame.hpp) is the one exception: it answers in the copy whatever the class declares.
template <class T>
concept WorksInForkedCopy = requires { requires T::works_in_forked_copy; };
template <class T>
concept RefusesInForkedCopy = requires(const T& value) {
  { value.refusal_in_forked_copy() } -> std::same_as<std::optional<ErrorValue>>;
};
template <class T>
constexpr bool declares_fork_rule() {
  return WorksInForkedCopy<T> != RefusesInForkedCopy<T>;
}

// Whether one entry point obeys its class's fork rule: every entry point does, except a method that reads only
// what was stored when its object was made and never changes (a topic, an endpoint), which takes no lock and talks
// to nothing, so it answers in a forked copy as in the parent.
enum class ForkRule { of_the_class, stored_values_only };

template <class T>
concept HoldsPythonObjects = requires(const T& value, T& mutable_value, visitproc visit, void* arg) {
  { value.traverse(visit, arg) } -> std::same_as<int>;
  mutable_value.clear();
};

// The type object of the class whose native value is T: nullptr with an error set when creating it
// failed. Specialised once per class by TRYX_DEFINE_CLASS; other files see TRYX_DECLARE_CLASS.
template <class T>
PyTypeObject* type_object();

// The class name of a type object made here ("Bus" for "builtins.Bus").
const char* class_name(PyTypeObject* type) noexcept;

// For callers that cannot return a creation error (type checks, object builders): reports it through
// the unraisable hook and throws the fault "failed to create type object for `Name`" naming the class
// whose creation just failed on this thread.
[[noreturn]] void type_creation_fault();

template <class T>
PyTypeObject* checked_type_object() {
  PyTypeObject* type = type_object<T>();
  if (type == nullptr) type_creation_fault();
  return type;
}

template <class T>
bool is_instance(PyObject* object) {
  return object != nullptr && PyObject_TypeCheck(object, checked_type_object<T>());
}

// Wraps a native value in a new object of `type` (T's class or a Python subclass of it).
// nullptr with an error set on failure (the value is released).
template <class T>
PyObject* new_object(PyTypeObject* type, T value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* typed = object_cast<T>(object);
  new (&typed->borrow) BorrowFlag();
  new (&typed->made) ProcessStamp();
  new (&typed->value) std::optional<T>(std::move(value));
  return object;
}

template <class T>
PyObject* new_object(T value) {
  return new_object<T>(checked_type_object<T>(), std::move(value));
}

// A borrow of an object of class T, released when the guard goes: shared (Ref, "Already mutably
// borrowed" when refused; frozen classes take none) or exclusive (RefMut, "Already borrowed").
template <class T, bool Exclusive>
class Borrow {
  static_assert(!(Exclusive && is_frozen<T>()), "frozen classes are only read through shared borrows");
  using Value = std::conditional_t<Exclusive, T, const T>;

 public:
  Borrow() = default;
  Borrow(Borrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      release();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Borrow() { release(); }

  // Checks the type ("'X' object is not an instance of 'T'"), then what an inherited object does in a forked copy
  // (`rule`), then borrows.
  static bool take(PyObject* object, Borrow& out, ForkRule rule = ForkRule::of_the_class) {
    PyTypeObject* type = checked_type_object<T>();
    if (object == nullptr || !PyObject_TypeCheck(object, type)) {
      raise_type_check(object, class_name(type));
      return false;
    }
    auto* typed = object_cast<T>(object);
    if constexpr (RefusesInForkedCopy<T>) {
      if (rule == ForkRule::of_the_class && !typed->made.made_here()) [[unlikely]] {
        if (std::optional<ErrorValue> refusal = typed->value->refusal_in_forked_copy()) {
          raise(*refusal);
          return false;
        }
      }
    }
    if constexpr (Exclusive) {
      if (!typed->borrow.try_exclusive()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
    } else if constexpr (!is_frozen<T>()) {
      if (!typed->borrow.try_share()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
    }
    out.release();
    out.object_ = typed;
    return true;
  }

  Value& operator*() const { return *object_->value; }
  Value* operator->() const { return &*object_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(object_); }

 private:
  void release() noexcept {
    if (object_ != nullptr) {
      if constexpr (Exclusive) {
        object_->borrow.unexclusive();
      } else if constexpr (!is_frozen<T>()) {
        object_->borrow.unshare();
      }
    }
    object_ = nullptr;
  }
  ObjectOf<T>* object_ = nullptr;
};

template <class T>
using Ref = Borrow<T, false>;
template <class T>
using RefMut = Borrow<T, true>;

// An argument that must be an object of class T, borrowed shared for the call.
template <class T>
struct FromPy<Borrow<T, false>> {
  static bool convert(PyObject* object, Ref<T>& out) { return Ref<T>::take(object, out); }
};

// ---- Class descriptions (ClassSpec) ------------------------------------------------------------

struct MethodEntry {
  std::string name;
  PyCFunction function = nullptr;
  int flags = 0;
  Signature* signature = nullptr;  // owned by the bound trampoline, lives for the process
  std::string doc;                 // text after the signature line
};

struct ConstructorEntry {
  newfunc function = nullptr;
  Signature* signature = nullptr;
};

struct PropertyEntry {
  const char* name;
  getter get = nullptr;
  setter set = nullptr;
};

// A class attribute, made once when the type is created (a new object of the class, for example).
struct ClassAttribute {
  const char* name;
  PyObject* (*make)(PyTypeObject* type);
};

struct ClassSpec {
  std::string name;  // the Python class name
  std::string doc;   // documentation proper; with a constructor it follows the text signature
  bool subclassable = false;
  std::optional<ConstructorEntry> constructor;
  std::vector<MethodEntry> methods;
  std::vector<PropertyEntry> properties;
  std::vector<PyType_Slot> slots;  // special slots (tp_repr, nb_int, ...)
  std::vector<ClassAttribute> class_attributes;

  // Layout, filled in by class_spec<T>().
  int basicsize = 0;
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
};

template <class T>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (HoldsPythonObjects<T>) PyObject_GC_UnTrack(self);
  auto* typed = object_cast<T>(self);
  if (!typed->made.made_here()) {
    // Inherited through a fork: the value is never destroyed here, and the object's memory stays with it.
    Py_DECREF(type);
    return;
  }
  if constexpr (releases_without_gil<T>()) {
    std::optional<T> value = std::move(typed->value);
    typed->value.~optional();
    if (value) {
      // Python references go first, with the lock; the rest may block, so it runs without it. While
      // the interpreter shuts down, a thread that lets go of the lock may not get it back, so then
      // the value is destroyed with the lock held.
      if constexpr (HoldsPythonObjects<T>) value->clear();
      if (interpreter_alive()) {
        without_interpreter_lock([&value] { value.reset(); });
      } else {
        value.reset();
      }
    }
  } else {
    typed->value.~optional();
  }
  typed->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class T>
int traverse_object(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* typed = object_cast<T>(self);
  if (typed->value) return typed->value->traverse(visit, arg);
  return 0;
}

template <class T>
int clear_object(PyObject* self) {
  auto* typed = object_cast<T>(self);
  // An inherited value is left as it is (its locks may have been held by the parent's threads at the fork).
  if (typed->value && typed->made.made_here()) typed->value->clear();
  return 0;
}

// A ClassSpec with the layout of T filled in; the class group adds the rest.
template <class T>
ClassSpec class_spec(std::string name) {
  static_assert(declares_fork_rule<T>(),
                "the native value declares what an inherited object does in a forked copy: either "
                "works_in_forked_copy = true or refusal_in_forked_copy() (see WorksInForkedCopy)");
  ClassSpec spec;
  spec.name = std::move(name);
  spec.basicsize = static_cast<int>(sizeof(ObjectOf<T>));
  spec.dealloc = &dealloc_object<T>;
  if constexpr (HoldsPythonObjects<T>) {
    spec.traverse = &traverse_object<T>;
    spec.clear = &clear_object<T>;
  }
  return spec;
}

// Creates the type object of one class once per process, whichever threads ask first. A thread that
// asks again while it is itself making the class attributes gets the type at once.
class ClassHolder {
 public:
  explicit ClassHolder(ClassSpec (*make_spec)()) : make_spec_(make_spec) {}
  PyTypeObject* get();

 private:
  PyTypeObject* create();

  ClassSpec (*make_spec_)();
  std::atomic<PyTypeObject*> type_{nullptr};
  std::mutex mutex_;
  std::atomic<std::thread::id> creator_{};
  PyTypeObject* partial_ = nullptr;
};

}  // namespace tryx::python

// In a class group's header: makes type_object<T>() known to other files.
#define TRYX_DECLARE_CLASS(T) \
  template <>                 \
  PyTypeObject* type_object<T>()

// In the class group's source, inside namespace tryx::python: T's type object, made from the
// ClassSpec that make_spec() returns (called once, on first use).
#define TRYX_DEFINE_CLASS(T, make_spec)           \
  template <>                                     \
  PyTypeObject* type_object<T>() {                \
    static ClassHolder holder(make_spec);         \
    return holder.get();                          \
  }                                               \
  static_assert(true, "")
