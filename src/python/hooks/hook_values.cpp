// HookEvent, HookDecision and HookContext: small value classes, and the table of the seven event names.
#include "python/hooks/hook_values.hpp"

#include <array>
#include <string>
#include <utility>

#include "python/frame/frame.hpp"
#include "python/frame/stable_hash.hpp"

namespace tryx::python {
namespace {

// Lookups in both directions and the error text read this table. The size is spelled out: a row
// too many fails to compile, but a row too few leaves an entry with an empty name, which an empty
// event name would then match. The names are literals, so views of them stay valid for the whole
// run.
constexpr std::array<std::pair<std::string_view, react::HookEvent>, 7> kEvents = {{
    {"BeforeToolCall", react::HookEvent::BeforeToolCall},
    {"AfterToolCall", react::HookEvent::AfterToolCall},
    {"BeforeLlmCall", react::HookEvent::BeforeLlmCall},
    {"AfterLlmCall", react::HookEvent::AfterLlmCall},
    {"OnMessage", react::HookEvent::OnMessage},
    {"OnComplete", react::HookEvent::OnComplete},
    {"OnError", react::HookEvent::OnError},
}};

HookEvent hook_event_new(PyTypeObject*, std::string value) { return HookEvent{std::move(value)}; }
std::string hook_event_str(const HookEvent& self) { return self.value; }
// Hashes the same text that hook_event_compare compares, so equal events have equal hashes, as
// dicts and sets need.
Py_hash_t hook_event_hash(const HookEvent& self) { return static_cast<Py_hash_t>(stable_text_hash(self.value)); }

// Equal texts are equal events; anything else, a str included, is not comparable.
PyObject* hook_event_compare(PyObject* self, PyObject* other, int op) {
  // This function enters the slot table by a plain cast, unlike the str and hash slots, so it
  // brings its own guard, with nullptr as the failure value.
  return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // After NotImplemented Python tries the other operand and then falls back to identity, so
    // HookEvent("OnError") == "OnError" is False, while an ordering such as < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_instance<HookEvent>(self) || !is_instance<HookEvent>(other)) {
      Py_RETURN_NOTIMPLEMENTED;
    }
    Ref<HookEvent> left;
    Ref<HookEvent> right;
    if (!Ref<HookEvent>::take(self, left) || !Ref<HookEvent>::take(other, right)) return nullptr;
    bool equal = left->value == right->value;
    // One expression serves both operators: for != on different texts, op == Py_EQ is false and
    // equal is false, so the two match and the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
  });
}

HookDecision hook_decision_new(PyTypeObject*, std::string value, std::optional<std::string> msg) {
  return HookDecision{std::move(value), std::move(msg)};
}

std::string hook_decision_str(const HookDecision& self) {
  if (!self.msg) return self.value;
  // A value "Deny" with the message "no access" gives "Deny(no access)". A message that is present
  // but empty still adds "()"; only a missing one leaves the bare value.
  return self.value + "(" + *self.msg + ")";
}

HookContext hook_context_new(PyTypeObject*, std::string agent_id) { return HookContext{std::move(agent_id), {}}; }

// A missing key gives nullopt, which stays distinct from a key stored with an empty text.
std::optional<std::string> hook_context_get(const HookContext& self, std::string key) {
  auto found = self.data.find(key);
  if (found == self.data.end()) return std::nullopt;
  return found->second;
}

void hook_context_set(HookContext& self, std::string key, std::string value) {
  self.data.insert_or_assign(std::move(key), std::move(value));
}

// Returns a copy, so changing an item of the dict Python gets does not change the context; set, or
// assigning a whole dict to data, does.
std::map<std::string, std::string> hook_context_data(const HookContext& self) { return self.data; }
void hook_context_set_data(HookContext& self, std::map<std::string, std::string> data) { self.data = std::move(data); }

ClassSpec hook_event_spec() {
  ClassSpec spec = class_spec<HookEvent>("HookEvent");
  spec.constructor = constructor<HookEvent, &hook_event_new>({"value"});
  // Read-only because the hash comes from the text: changing it would lose an event already used
  // as a dict key.
  spec.properties = {read_only<&HookEvent::value>("value")};
  // Hash and comparison belong together: a type that defines only the comparison does not inherit
  // a hash and becomes unhashable.
  spec.slots = {
      unary_slot<Py_tp_str, &hook_event_str>(),
      hash_slot<&hook_event_hash>(),
      PyType_Slot{Py_tp_richcompare, reinterpret_cast<void*>(&hook_event_compare)},
  };
  return spec;
}

ClassSpec hook_decision_spec() {
  ClassSpec spec = class_spec<HookDecision>("HookDecision");
  spec.constructor = constructor<HookDecision, &hook_decision_new>({"value", "msg"});
  spec.slots = {unary_slot<Py_tp_str, &hook_decision_str>()};
  return spec;
}

ClassSpec hook_context_spec() {
  ClassSpec spec = class_spec<HookContext>("HookContext");
  spec.constructor = constructor<HookContext, &hook_context_new>({"agent_id"});
  spec.methods = {
      method<&hook_context_get>("get", {"key"}),
      method<&hook_context_set>("set", {"key", "value"}),
  };
  spec.properties = {
      field<&HookContext::agent_id>("agent_id"),
      property<&hook_context_data, &hook_context_set_data>("data"),
  };
  return spec;
}

}  // namespace

std::optional<react::HookEvent> hook_event_from_name(std::string_view name) noexcept {
  for (const auto& [text, event] : kEvents) {
    if (text == name) return event;
  }
  return std::nullopt;
}

std::string_view hook_event_name(react::HookEvent event) noexcept {
  for (const auto& [text, known] : kEvents) {
    if (known == event) return text;
  }
  // Reached only for an event without a row in kEvents, so a new core event needs its row there or
  // it is reported under this name.
  return "OnMessage";
}

// Returns nullptr so that a caller can end with "return raise_unknown_hook_event(name)". The names
// are listed in table order, followed by the rejected one in quotes.
PyObject* raise_unknown_hook_event(std::string_view name) {
  std::string message = "event must be a HookEvent or string naming one of: ";
  for (std::size_t i = 0; i < kEvents.size(); ++i) {
    if (i != 0) message += ", ";
    message += kEvents[i].first;
  }
  message += " (got '";
  message += name;
  message += "')";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

TRYX_DEFINE_CLASS(HookEvent, hook_event_spec);
TRYX_DEFINE_CLASS(HookDecision, hook_decision_spec);
TRYX_DEFINE_CLASS(HookContext, hook_context_spec);

}  // namespace tryx::python
