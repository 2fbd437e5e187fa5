// The binding frame: how a class group declares a Python class whose calls reach native code.
//
// Where things live: this folder (frame/) is the binding machinery only. The class groups sit in one folder
// per core area beside it (bus/, agent/, config/, ...), and the top of the Python layer holds the two
// module entry points (module_*.cpp) and the ordered registration tables (registry*.cpp).
//
// Usage guide (read this before writing a class group; agent/token_usage.cpp is a complete example).
//
// 1. The native value. Each Python class owns one native value, a struct named after the class in
//    namespace tryx::python (the registration table forward-declares it by that name):
//
//      struct Publisher {
//        std::shared_ptr<bus::Publisher> handle;
//        static constexpr bool release_without_gil = true;  // its destructor may block
//        static std::optional<ErrorValue> refusal_in_forked_copy() { ... }  // see 7.
//      };
//
//    Required in the struct: what an object inherited through a fork does in the copy (7.); the class does
//    not compile without it. Optional declarations in the struct: `static constexpr bool frozen = true;` (no borrow
//    counter, only ever read shared); `release_without_gil` (destroyed with the interpreter lock
//    released); `int traverse(visitproc, void*) const` plus `void clear()` when it holds Python
//    objects (PyRef members), which makes the class take part in garbage collection.
//
// 2. Bodies are plain functions. The frame deduces from the parameter types how to convert the
//    arguments (with the system's exact error texts), and borrows `self`:
//      first parameter  const Publisher&   method; shared borrow of self
//                       Publisher&         method; exclusive borrow of self
//                       PyObject*          method; self unchecked and unborrowed (raw)
//                       PyTypeObject*      class method (receives the class) or constructor
//                       (anything else)    static method or module function: no receiver
//    Take arguments by value: a first parameter of reference type is read as self. Bind each body
//    function once (its parameter list and wrong-call texts are kept per function).
//      parameters       std::string, std::optional<std::string>, std::uint32_t, std::uint64_t,
//                       float, bool (and std::optional of each), std::vector<std::string>,
//                       std::map<std::string, std::string>, JsonValue (include json_convert.hpp),
//                       PyRef (any object), Ref<Bus> (an object of that class, borrowed shared
//                       for the call), std::optional<Ref<Bus>>
//      result           PyObject* (new reference, or nullptr with an exception set), void (None),
//                       any kind ToPy converts (std::string, bool, integers, float, optional,
//                       vector of text, map, JsonValue, PyRef), or Result<T, E> where E is
//                       ErrorValue, Raised or any core error with display() (-> RuntimeError).
//    C++ exceptions escaping a body become the fault exception (std::bad_alloc: MemoryError).
//
//      std::string publisher_topic(const Publisher& self) { return self.handle->topic(); }
//      PyObject* publisher_publish_text(const Publisher& self, std::string payload) {
//        return spawn_awaitable(...);  // the bridge; copies what the task needs first
//      }
//
// 3. The ClassSpec, in the class group's source (inside namespace tryx::python):
//
//      ClassSpec publisher_spec() {
//        ClassSpec spec = class_spec<Publisher>("Publisher");
//        spec.methods = {
//            class_method<&publisher_create>("create", {"bus", "topic"}),
//            stored_value_method<&publisher_topic>("topic"),  // answers in a forked copy too (7.)
//            method<&publisher_publish_text>("publish_text", {"payload"}),
//        };
//        return spec;
//      }
//      TRYX_DEFINE_CLASS(Publisher, publisher_spec);
//
//    Parameter lists name each parameter; `optional("handler")` (shown as handler=None) makes it
//    optional, and Param{"mode", "..."} shows another default text. The text signatures
//    ("create($cls, bus, topic)", "Publisher(...)" for constructors) are generated from them.
//    Constructors: spec.constructor = constructor<Publisher, &publisher_new>({...}); the body takes
//    PyTypeObject* first and returns the native value (or Result of it, or a PyObject*).
//    Properties: field<&LlmUsage::prompt_tokens>("prompt_tokens") reads and writes a field;
//    read_only<&HookEvent::value>("value"); property<&getter, &setter>("name") for custom ones.
//    Slots: unary_slot<Py_tp_repr, &fn>(), unary_slot<Py_nb_int, &fn>(), unary_slot<Py_am_anext, &fn>(),
//    hash_slot<&fn>() (stable_hash.hpp has a text hash that is the same in every process), or any
//    raw PyType_Slot. Class attributes: spec.class_attributes = {{"Normal", &make_normal}}.
//    spec.doc holds documentation text; spec.subclassable marks the four base classes.
//
// 4. Registration: add the one line of the class (or function) to the table in registry.cpp at the top
//    of the Python layer (the py_logging table is in registry_logging.cpp), at its fixed place. Other files
//    that take the class as an argument include the group's header, which says
//    TRYX_DECLARE_CLASS(Publisher); inside namespace tryx::python.
//
// 5. Module functions: PyMethodDef* init_tracing_function() { return function<&body>("init_tracing"); }
//    (a static PyMethodDef made once), listed in the table as FUNCTION(init_tracing).
//
// 6. Elsewhere: new_object<T>(value) wraps a native value in a new object (new_object<T>(type, value)
//    for a given subclass); is_instance<T>(object) checks a type; Ref<T>::take(object, guard) borrows an
//    argument taken as PyRef (for parameters that accept one of several kinds); PyRef holds Python
//    objects inside native values and may be dropped on any thread; ErrorValue (error_value.hpp) is the
//    exception value that crosses threads; json_value_to_py / py_to_json_value convert JSON values.
//    A wait or native work that needs no Python lets go of the interpreter lock with
//    without_interpreter_lock(fn), or an InterpreterReleased guard for a scope (interpreter_released.hpp).
//
// 7. Forked copies. A process forked from one that uses the module inherits every object but none of the
//    threads behind them. Each object carries the stamp of the process that made it (ProcessStamp); on entry of
//    every method, property and slot, and for every object argument (Ref<T>), before any borrow, lock or wait,
//    the frame asks the class what an inherited object does in the copy. The class declares it once:
//      static constexpr bool works_in_forked_copy = true;      plain values, and objects whose work the copy can
//                                                              redo on its own runtime and connections: configs,
//                                                              messages, hooks, plugins, tools
//      std::optional<ErrorValue> refusal_in_forked_copy() const;   the error every call raises in the copy
//                                                              (nullopt: this object works there): the bus and
//                                                              every bus object, a stdio McpClient (its server is
//                                                              the parent's child; an HTTP one works),
//                                                              AgentRpcClient, AgentCallableServer, a stream in
//                                                              progress, and an Agent (its LLM calls work) or a
//                                                              ConfigLoader only when a thread of the parent's
//                                                              held its lock at the fork (for an Agent, also a
//                                                              lock of the parts it shares with its copies)
//    Decide by what the object needs when called: a thread, child process or session of the parent's fails at
//    once; anything the copy makes anew on first use (runtime, HTTP loop, an HTTP MCP session) works. One method
//    may answer where its class refuses: a method that only returns a value stored when the object was made and
//    never changed (a topic, an endpoint) takes no lock and talks to nothing, and is declared so in the method
//    table, stored_value_method<&publisher_topic>("topic"); the frame skips the class's rule for it alone. Whatever
//    the copy inherited it never releases (dealloc_object leaves the value alone), so no session is closed, no
//    child ended and no MCP session of the parent's deleted there. Process-wide state is renewed by the one fork
//    handler (renew_after_fork, in the order of ForkStep) or asks its own ProcessStamp; no class has a fork check
//    of its own.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "python/frame/arguments.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/error_value.hpp"
#include "python/frame/py_ref.hpp"

namespace tryx::python {
namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
template <class T>
struct IsVoidResult : std::false_type {};
template <class E>
struct IsVoidResult<Result<void, E>> : std::true_type {};

// Method tables store every calling convention as PyCFunction; the flags tell the interpreter which it is.
template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

inline PyObject* raise_error(const ErrorValue& error) { return raise(error); }
inline PyObject* raise_error(Raised) { return nullptr; }
template <class E>
PyObject* raise_error(const E& error) {
  return raise(core_error(error));
}

// Turns a body's result into the interpreter's return value.
template <class R>
PyObject* finish(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, PyObject*>) {
    return result;
  } else if constexpr (IsResult<D>::value) {
    if (!result.ok()) return raise_error(result.error());
    if constexpr (IsVoidResult<D>::value) {
      return Py_NewRef(Py_None);
    } else {
      return finish(std::move(result).value());
    }
  } else {
    return to_py(result);
  }
}

// How the first parameter of a method body is produced from self.
template <class A>
struct SelfArg {
  using T = std::remove_cvref_t<A>;
  static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<A>>;
  using Guard = std::conditional_t<exclusive, RefMut<T>, Ref<T>>;
  static bool take(PyObject* self, Guard& guard, ForkRule rule) { return Guard::take(self, guard, rule); }
  static A get(Guard& guard) { return *guard; }
};
template <>
struct SelfArg<PyObject*> {
  struct Guard {
    PyObject* object = nullptr;
  };
  static bool take(PyObject* self, Guard& guard, ForkRule) {
    guard.object = self;
    return true;
  }
  static PyObject* get(Guard& guard) { return guard.object; }
};

template <class Tuple, std::size_t Skip>
struct DropFront;
template <class... A, std::size_t Skip>
struct DropFront<std::tuple<A...>, Skip> {
  template <std::size_t... I>
  static auto pick(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I + Skip, std::tuple<A...>>...>;
  using type = decltype(pick(std::make_index_sequence<sizeof...(A) - Skip>()));
};

template <class A>
bool convert_one(const char* name, PyObject* object, std::optional<std::remove_cvref_t<A>>& out) {
  using D = std::remove_cvref_t<A>;
  D value{};
  if (!FromPy<D>::convert(object, value)) {
    wrap_argument_error(name);
    return false;
  }
  out.emplace(std::move(value));
  return true;
}

// Converts the slots in parameter order (Params: the body's parameters after its receiver), stopping
// at the first failure, then hands the converted values to `invoke`.
template <class Params, class Invoke>
PyObject* convert_and_call(const Signature& signature, const ArgSlots& slots, Invoke&& invoke) {
  return [&]<class... A>(std::tuple<A...>*) -> PyObject* {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
      std::tuple<std::optional<std::remove_cvref_t<A>>...> converted;
      if (!(convert_one<A>(signature.params[I].name, slots[I], std::get<I>(converted)) && ...)) return nullptr;
      return invoke(std::move(*std::get<I>(converted))...);
    }(std::index_sequence_for<A...>());
  }(static_cast<Params*>(nullptr));
}

// Calls a body and turns its result into the interpreter's return value.
template <auto Fn, class... A>
PyObject* call_body(A&&... args) {
  using R = typename FnTraits<decltype(Fn)>::result;
  if constexpr (std::is_void_v<R>) {
    Fn(std::forward<A>(args)...);
    return Py_NewRef(Py_None);
  } else {
    return finish(Fn(std::forward<A>(args)...));
  }
}

template <class First>
constexpr Signature::Receiver receiver_of() {
  using D = std::remove_cvref_t<First>;
  if constexpr (std::is_same_v<D, PyTypeObject*>) return Signature::Receiver::cls;
  else if constexpr (std::is_same_v<D, PyObject*> || (std::is_class_v<D> && std::is_reference_v<First>))
    return Signature::Receiver::self;
  else
    return Signature::Receiver::none;
}

template <auto Fn>
constexpr Signature::Receiver receiver_of_fn() {
  using Args = typename FnTraits<decltype(Fn)>::args;
  if constexpr (std::tuple_size_v<Args> == 0) return Signature::Receiver::none;
  else return receiver_of<std::tuple_element_t<0, Args>>();
}

// `Rule`: whether self is held to its class's fork rule (see ForkRule).
template <auto Fn, ForkRule Rule = ForkRule::of_the_class>
struct Bound {
  using Traits = FnTraits<decltype(Fn)>;
  static constexpr Signature::Receiver receiver = receiver_of_fn<Fn>();
  static constexpr std::size_t skip = receiver == Signature::Receiver::none ? 0 : 1;
  using Params = typename DropFront<typename Traits::args, skip>::type;
  static inline Signature* signature = nullptr;

  static Signature* make_signature(std::string name, std::vector<Param> params, Signature::Receiver shown) {
    if (params.size() != Traits::arity - skip || params.size() > kMaxParams) {
      throw Fault("parameter list of " + name + " does not match its body");
    }
    if (signature == nullptr) signature = new Signature();  // lives for the process
    signature->name = std::move(name);
    signature->params = std::move(params);
    signature->receiver = shown;
    return signature;
  }

  // Body with a receiver taken from self (methods and slots).
  static PyObject* with_self(PyObject* self, const ArgSlots& slots) {
    using First = std::tuple_element_t<0, typename Traits::args>;
    typename SelfArg<First>::Guard guard;
    if (!SelfArg<First>::take(self, guard, Rule)) return nullptr;
    return convert_and_call<Params>(*signature, slots, [&](auto&&... converted) {
      return call_body<Fn>(SelfArg<First>::get(guard), std::move(converted)...);
    });
  }

  static PyObject* dispatch(PyObject* self, const ArgSlots& slots) {
    if constexpr (receiver == Signature::Receiver::self) {
      return with_self(self, slots);
    } else if constexpr (receiver == Signature::Receiver::cls) {
      return convert_and_call<Params>(*signature, slots, [&](auto&&... converted) {
        return call_body<Fn>(reinterpret_cast<PyTypeObject*>(self), std::move(converted)...);
      });
    } else {
      return convert_and_call<Params>(*signature, slots,
                                      [&](auto&&... converted) { return call_body<Fn>(std::move(converted)...); });
    }
  }

  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      ArgSlots slots;
      if (!parse_fastcall(*signature, args, nargs, kwnames, slots)) return nullptr;
      return dispatch(self, slots);
    });
  }

  static PyObject* noargs(PyObject* self, PyObject*) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* { return dispatch(self, ArgSlots{}); });
  }

  static PyObject* unary(PyObject* self) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* { return dispatch(self, ArgSlots{}); });
  }
};

template <class T, auto Fn>
struct BoundConstructor {
  static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      ArgSlots slots;
      if (!parse_tuple_dict(*Bound<Fn>::signature, args, kwargs, slots)) return nullptr;
      return convert_and_call<typename Bound<Fn>::Params>(
          *Bound<Fn>::signature, slots, [&](auto&&... converted) { return build_from(type, std::move(converted)...); });
    });
  }

  // Wraps whatever the body gives into an object of the called type.
  template <class... A>
  static PyObject* build_from(PyTypeObject* type, A&&... args) {
    auto made = Fn(type, std::forward<A>(args)...);
    using R = decltype(made);
    if constexpr (std::is_same_v<R, PyObject*>) {
      return made;
    } else if constexpr (IsResult<R>::value) {
      if (!made.ok()) return raise_error(made.error());
      return new_object<T>(type, std::move(made).value());
    } else {
      return new_object<T>(type, std::move(made));
    }
  }
};

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using owner = C;
  using field = F;
};

inline int no_deleter() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

template <class T, class F, class Assign>
int set_property(PyObject* self, PyObject* value, void* closure, Assign&& assign) {
  return run_guarded<int>(-1, [&]() -> int {
    if (value == nullptr) return no_deleter();
    F converted{};
    if (!FromPy<F>::convert(value, converted)) {
      wrap_argument_error(static_cast<const char*>(closure));
      return -1;
    }
    RefMut<T> guard;
    if (!RefMut<T>::take(self, guard)) return -1;
    return assign(*guard, std::move(converted));
  });
}

}  // namespace detail

// ---- Builders used in ClassSpecs --------------------------------------------------------------

namespace detail {

// One method table entry: no parameters makes it a no-argument method.
template <auto Fn, ForkRule Rule = ForkRule::of_the_class>
MethodEntry make_method(std::string name, std::vector<Param> params, std::string doc, Signature::Receiver shown,
                        int binding_flag) {
  using B = Bound<Fn, Rule>;
  const bool none = params.empty();
  Signature* signature = B::make_signature(name, std::move(params), shown);
  if (none) return {std::move(name), as_cfunction(&B::noargs), METH_NOARGS | binding_flag, signature, std::move(doc)};
  return {std::move(name), as_cfunction(&B::fastcall), METH_FASTCALL | METH_KEYWORDS | binding_flag, signature,
          std::move(doc)};
}

}  // namespace detail

// An instance method; the body takes self first.
template <auto Fn>
MethodEntry method(std::string name, std::vector<Param> params = {}, std::string doc = {}) {
  static_assert(detail::Bound<Fn>::receiver == Signature::Receiver::self, "a method body takes self first");
  return detail::make_method<Fn>(std::move(name), std::move(params), std::move(doc), Signature::Receiver::self, 0);
}

// A method that returns a value stored when the object was made and never changed (a topic, an endpoint): it takes
// no lock and talks to nothing, so it answers in a forked copy too, whatever the class's fork rule (guide, 7.). The
// body takes const T& and nothing else.
template <auto Fn>
MethodEntry stored_value_method(std::string name, std::string doc = {}) {
  using B = detail::Bound<Fn, ForkRule::stored_values_only>;
  static_assert(B::Traits::arity == 1, "a stored value method body takes const self and nothing else");
  using First = std::tuple_element_t<0, typename B::Traits::args>;
  static_assert(std::is_lvalue_reference_v<First> && std::is_const_v<std::remove_reference_t<First>>,
                "a stored value method body takes const self and nothing else");
  return detail::make_method<Fn, ForkRule::stored_values_only>(std::move(name), {}, std::move(doc),
                                                                Signature::Receiver::self, 0);
}

// A class method; the body takes the class (PyTypeObject*) first.
template <auto Fn>
MethodEntry class_method(std::string name, std::vector<Param> params = {}, std::string doc = {}) {
  static_assert(detail::Bound<Fn>::receiver == Signature::Receiver::cls, "a class method body takes PyTypeObject* first");
  return detail::make_method<Fn>(std::move(name), std::move(params), std::move(doc), Signature::Receiver::cls,
                                 METH_CLASS);
}

// A static method; the body takes no receiver.
template <auto Fn>
MethodEntry static_method(std::string name, std::vector<Param> params = {}, std::string doc = {}) {
  static_assert(detail::Bound<Fn>::receiver == Signature::Receiver::none, "a static method body takes no receiver");
  return detail::make_method<Fn>(std::move(name), std::move(params), std::move(doc), Signature::Receiver::none,
                                 METH_STATIC);
}

// The constructor of class T; the body takes the called type first and returns T (or Result of T,
// or a ready PyObject*).
template <class T, auto Fn>
ConstructorEntry constructor(std::vector<Param> params) {
  using B = detail::Bound<Fn>;
  static_assert(B::receiver == Signature::Receiver::cls, "a constructor body takes PyTypeObject* first");
  Signature* signature = B::make_signature("__new__", std::move(params), Signature::Receiver::none);
  return {&detail::BoundConstructor<T, Fn>::call, signature};
}

// A module function (static, made once): body without receiver.
template <auto Fn>
PyMethodDef* function(const char* name, std::vector<Param> params = {}) {
  using B = detail::Bound<Fn>;
  static_assert(B::receiver == Signature::Receiver::none, "a module function body takes no receiver");
  static PyMethodDef* def = [&] {
    const bool none = params.empty();
    Signature* signature = B::make_signature(name, std::move(params), Signature::Receiver::none);
    auto* doc = new std::string(signature->text_signature_doc({}));  // lives for the process
    if (none) return new PyMethodDef{name, detail::as_cfunction(&B::noargs), METH_NOARGS | METH_STATIC, doc->c_str()};
    return new PyMethodDef{name, detail::as_cfunction(&B::fastcall),
                           METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc->c_str()};
  }();
  return def;
}

// A slot of the form PyObject* (PyObject*): Py_tp_repr, Py_tp_str, Py_nb_int, Py_am_aiter,
// Py_am_anext, ... The body takes self (const T&, or PyObject* raw) and nothing else.
template <int Slot, auto Fn>
PyType_Slot unary_slot() {
  using B = detail::Bound<Fn>;
  static_assert(B::receiver == Signature::Receiver::self && B::Traits::arity == 1, "a slot body takes self only");
  if (B::signature == nullptr) B::make_signature("slot", {}, Signature::Receiver::self);
  return {Slot, reinterpret_cast<void*>(&B::unary)};
}

// Py_tp_hash: the body takes const T& and returns the hash (-1 is replaced by -2).
template <auto Fn>
PyType_Slot hash_slot() {
  using T = std::remove_cvref_t<std::tuple_element_t<0, typename detail::FnTraits<decltype(Fn)>::args>>;
  auto hash = +[](PyObject* self) -> Py_hash_t {
    return run_guarded<Py_hash_t>(-1, [&]() -> Py_hash_t {
      Ref<T> guard;
      if (!Ref<T>::take(self, guard)) return -1;
      Py_hash_t value = Fn(*guard);
      return value == -1 ? -2 : value;
    });
  };
  return {Py_tp_hash, reinterpret_cast<void*>(hash)};
}

// A property reading and writing one field of the native value; name the native type as `T` when the field
// is one of a base class's.
template <auto Member, class T = typename detail::MemberTraits<decltype(Member)>::owner>
PropertyEntry field(const char* name) {
  using F = typename detail::MemberTraits<decltype(Member)>::field;
  auto get = +[](PyObject* self, void*) -> PyObject* {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      Ref<T> guard;
      if (!Ref<T>::take(self, guard)) return nullptr;
      return to_py((*guard).*Member);
    });
  };
  auto set = +[](PyObject* self, PyObject* value, void* closure) -> int {
    return detail::set_property<T, F>(self, value, closure, [](T& target, F&& converted) {
      target.*Member = std::move(converted);
      return 0;
    });
  };
  return {name, get, set};
}

// A read-only property of one field (assigning raises the interpreter's AttributeError).
template <auto Member>
PropertyEntry read_only(const char* name) {
  PropertyEntry entry = field<Member>(name);
  entry.set = nullptr;
  return entry;
}

// A property with a custom getter (R fn(const T&)) and optionally a setter (R fn(T&, V)).
template <auto Getter, auto Setter = nullptr>
PropertyEntry property(const char* name) {
  using GetArgs = typename detail::FnTraits<decltype(Getter)>::args;
  using T = std::remove_cvref_t<std::tuple_element_t<0, GetArgs>>;
  PropertyEntry entry{name, nullptr, nullptr};
  entry.get = +[](PyObject* self, void*) -> PyObject* {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      Ref<T> guard;
      if (!Ref<T>::take(self, guard)) return nullptr;
      return detail::finish(Getter(*guard));
    });
  };
  if constexpr (Setter != nullptr) {
    using V = std::remove_cvref_t<std::tuple_element_t<1, typename detail::FnTraits<decltype(Setter)>::args>>;
    entry.set = +[](PyObject* self, PyObject* value, void* closure) -> int {
      return detail::set_property<T, V>(self, value, closure, [](T& target, V&& converted) -> int {
        using R = typename detail::FnTraits<decltype(Setter)>::result;
        if constexpr (std::is_void_v<R>) {
          Setter(target, std::move(converted));
          return 0;
        } else {
          PyObject* result = detail::finish(Setter(target, std::move(converted)));
          if (result == nullptr) return -1;
          Py_DECREF(result);
          return 0;
        }
      });
    };
  }
  return entry;
}

}  // namespace tryx::python
