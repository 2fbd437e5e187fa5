// Type objects of the system's classes, built from their ClassSpecs once per process.
#include "python/frame/classes.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tryx::python {
namespace {

constexpr std::string_view kModulePrefix = "builtins.";

// The class whose type creation last failed on this thread, for the fault text.
thread_local std::string failed_class;

// What a type object points into for its whole life: names, docs and the method and property tables.
struct TypeStorage {
  ClassSpec spec;
  std::string qualified_name;
  std::string type_doc;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
};

// Replaces the pending error by RuntimeError with the text, the pending error becoming its cause.
void raise_initialization_error(const std::string& text) {
  PyObject* cause = take_exception();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyObject* error = take_exception();
  if (cause != nullptr) PyException_SetCause(error, cause);
  restore_exception(error);
}

// Makes the class attributes, then sets them on the new type; the texts of failures are fixed.
bool set_class_attributes(PyTypeObject* type, const ClassSpec& spec) {
  std::vector<PyRef> made;
  for (const ClassAttribute& attribute : spec.class_attributes) {
    made.push_back(PyRef::steal(attribute.make(type)));
    if (!made.back()) {
      raise_initialization_error(fmt::format("An error occurred while initializing `{}.{}`", spec.name, attribute.name));
      return false;
    }
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), spec.class_attributes[i].name, made[i].get()) < 0) {
      raise_initialization_error(fmt::format("An error occurred while initializing `{}.__dict__`", spec.name));
      return false;
    }
  }
  return true;
}

}  // namespace

const char* class_name(PyTypeObject* type) noexcept {
  const char* name = type->tp_name;
  if (std::strncmp(name, kModulePrefix.data(), kModulePrefix.size()) == 0) return name + kModulePrefix.size();
  return name;
}

void type_creation_fault() {
  PyErr_WriteUnraisable(nullptr);
  throw Fault(fmt::format("failed to create type object for `{}`", failed_class));
}

PyTypeObject* ClassHolder::get() {
  if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
  if (creator_.load(std::memory_order_acquire) == std::this_thread::get_id()) return partial_;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock()) {
    // Another thread is creating the type; wait for it without holding the interpreter lock.
    without_interpreter_lock([&lock] { lock.lock(); });
  }
  if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
  creator_.store(std::this_thread::get_id(), std::memory_order_release);
  PyTypeObject* type = nullptr;
  try {
    type = create();
  } catch (...) {
    partial_ = nullptr;
    creator_.store(std::thread::id(), std::memory_order_release);
    throw;
  }
  partial_ = nullptr;
  creator_.store(std::thread::id(), std::memory_order_release);
  if (type != nullptr) type_.store(type, std::memory_order_release);
  return type;
}

PyTypeObject* ClassHolder::create() {
  // The storage lives as long as the type, which lives for the process.
  auto storage = std::make_unique<TypeStorage>();
  storage->spec = make_spec_();
  ClassSpec& spec = storage->spec;
  failed_class = spec.name;
  storage->qualified_name = std::string(kModulePrefix) + spec.name;

  std::vector<PyType_Slot> slots;
  // A body's parameter list (and so its wrong-call texts) is kept per body function, so one body
  // serves one method of one class.
  auto claim = [&](Signature* signature) {
    if (!signature->owner.empty() && signature->owner != spec.name) {
      throw Fault(fmt::format("{}.{} reuses the body of {}.{}", spec.name, signature->name, signature->owner,
                              signature->name));
    }
    signature->owner = spec.name;
  };
  if (spec.constructor) {
    claim(spec.constructor->signature);
    storage->type_doc = spec.constructor->signature->text_signature_doc(spec.doc);
  } else {
    storage->type_doc = spec.doc;
  }
  if (!storage->type_doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(storage->type_doc.c_str())});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor->function)});

  storage->method_docs.reserve(spec.methods.size());
  for (MethodEntry& method : spec.methods) {
    claim(method.signature);
    storage->method_docs.push_back(method.signature->text_signature_doc(method.doc));
  }
  for (std::size_t i = 0; i < spec.methods.size(); ++i) {
    const MethodEntry& method = spec.methods[i];
    storage->methods.push_back({method.name.c_str(), method.function, method.flags, storage->method_docs[i].c_str()});
  }
  if (!storage->methods.empty()) {
    storage->methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, storage->methods.data()});
  }

  // One property per name holds its getter, its setter or both.
  for (const PropertyEntry& property : spec.properties) {
    PyGetSetDef* existing = nullptr;
    for (PyGetSetDef& entry : storage->getset) {
      if (std::strcmp(entry.name, property.name) == 0) existing = &entry;
    }
    if (existing == nullptr) {
      storage->getset.push_back({property.name, nullptr, nullptr, nullptr, const_cast<char*>(property.name)});
      existing = &storage->getset.back();
    }
    if (property.get != nullptr) existing->get = property.get;
    if (property.set != nullptr) existing->set = property.set;
  }
  if (!storage->getset.empty()) {
    storage->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, storage->getset.data()});
  }

  for (const PyType_Slot& slot : spec.slots) slots.push_back(slot);
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.traverse != nullptr) {
    flags |= Py_TPFLAGS_HAVE_GC;
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
  }
  if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{storage->qualified_name.c_str(), spec.basicsize, 0, flags, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (type == nullptr) return nullptr;
  // From here the type points into the storage, which is kept even if the type is dropped again.
  TypeStorage* kept = storage.release();
  // A class whose documentation is only its text signature reports __doc__ as None.
  if (kept->spec.doc.empty() && kept->spec.constructor) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__doc__", Py_None) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  partial_ = type;
  if (!set_class_attributes(type, kept->spec)) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace tryx::python
