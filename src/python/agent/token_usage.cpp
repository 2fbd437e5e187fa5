// Token usage and budget records: plain data classes that Python programs build, read and change.
#include <cstdint>
#include <optional>
#include <string>

#include "python/frame/frame.hpp"

namespace tryx::python {

// Three counts that a caller supplies and may overwrite one by one. total_tokens is stored as
// given, never computed: built with 10, 5 and 99 it reads 99, and a later change to prompt_tokens
// leaves it at 99.
struct LlmUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  // The record holds only its own values, with no thread or session behind it, so a forked process
  // can keep using its copy.
  static constexpr bool works_in_forked_copy = true;
};

// The same fields as LlmUsage, as a class of its own.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  static constexpr bool works_in_forked_copy = true;
};

// An empty field means the count was not given, which stays distinct from a reported 0.
struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cached_tokens;
  static constexpr bool works_in_forked_copy = true;
};

// No invariant ties the fields together; status is free text.
struct TokenBudgetReport {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::string status;
  // Single precision, and not derived from the counts: a Python 0.1 stored here reads back as
  // about 0.10000000149.
  float usage_percent = 0;
  // Unsigned, so a budget that is overrun cannot be shown as a negative remainder.
  std::uint32_t remaining_tokens = 0;
  static constexpr bool works_in_forked_copy = true;
};

// One of four members, each made once as a class attribute; members compare by identity.
struct BudgetStatus {
  // Index into kBudgetStatusNames and also the value int() gives, so it must stay within 0 to 3.
  std::uint8_t variant = 0;
  static constexpr bool works_in_forked_copy = true;
};

namespace {

// The order is tied to the variant numbers in budget_status_spec: moving a name here without its
// number there makes repr() show another member's name.
constexpr const char* kBudgetStatusNames[] = {"Normal", "Warning", "Exceeded", "Critical"};

// Fills the struct by position, so it relies on both usage classes declaring their counts in this
// order; since all three have one type, a swap would still compile.
template <class Usage>
Usage usage_new(PyTypeObject*, std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                std::uint32_t total_tokens) {
  return {prompt_tokens, completion_tokens, total_tokens};
}

PromptTokensDetails prompt_tokens_details_new(PyTypeObject*, std::optional<std::uint32_t> audio_tokens,
                                              std::optional<std::uint32_t> cached_tokens) {
  return {audio_tokens, cached_tokens};
}

// Positional as well: parameters, struct fields and the argument names in token_budget_report_spec
// must keep one order. No value is checked against another.
TokenBudgetReport token_budget_report_new(PyTypeObject*, std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                                          std::uint32_t total_tokens, std::string status, float usage_percent,
                                          std::uint32_t remaining_tokens) {
  return {prompt_tokens, completion_tokens, total_tokens, std::move(status), usage_percent, remaining_tokens};
}

std::string budget_status_repr(const BudgetStatus& self) {
  // Variant 2, for example, gives "BudgetStatus.Exceeded". The index is not range-checked here.
  return std::string("BudgetStatus.") + kBudgetStatusNames[self.variant];
}

std::uint32_t budget_status_int(const BudgetStatus& self) { return self.variant; }

// The variant is a template argument because the class attribute table takes plain function
// pointers, which cannot carry a value; each instantiation makes one member.
template <std::uint8_t Variant>
PyObject* make_budget_status(PyTypeObject* type) {
  return new_object<BudgetStatus>(type, BudgetStatus{Variant});
}

// LlmUsage and TokenUsage: the same three counts, as two classes.
template <class Usage>
ClassSpec usage_spec(const char* name) {
  ClassSpec spec = class_spec<Usage>(name);
  // The names are matched by position to the parameters of usage_new after the type, so they must
  // follow its order.
  spec.constructor = constructor<Usage, &usage_new<Usage>>({"prompt_tokens", "completion_tokens", "total_tokens"});
  spec.properties = {
      field<&Usage::prompt_tokens>("prompt_tokens"),
      field<&Usage::completion_tokens>("completion_tokens"),
      field<&Usage::total_tokens>("total_tokens"),
  };
  return spec;
}

// TRYX_DEFINE_CLASS is given a spec function per class, so these two bind the shared template to a
// struct and its Python name.
ClassSpec llm_usage_spec() { return usage_spec<LlmUsage>("LlmUsage"); }
ClassSpec token_usage_spec() { return usage_spec<TokenUsage>("TokenUsage"); }

ClassSpec prompt_tokens_details_spec() {
  ClassSpec spec = class_spec<PromptTokensDetails>("PromptTokensDetails");
  spec.constructor = constructor<PromptTokensDetails, &prompt_tokens_details_new>({"audio_tokens", "cached_tokens"});
  spec.properties = {
      field<&PromptTokensDetails::audio_tokens>("audio_tokens"),
      field<&PromptTokensDetails::cached_tokens>("cached_tokens"),
  };
  return spec;
}

ClassSpec token_budget_report_spec() {
  ClassSpec spec = class_spec<TokenBudgetReport>("TokenBudgetReport");
  spec.constructor = constructor<TokenBudgetReport, &token_budget_report_new>(
      {"prompt_tokens", "completion_tokens", "total_tokens", "status", "usage_percent", "remaining_tokens"});
  spec.properties = {
      field<&TokenBudgetReport::prompt_tokens>("prompt_tokens"),
      field<&TokenBudgetReport::completion_tokens>("completion_tokens"),
      field<&TokenBudgetReport::total_tokens>("total_tokens"),
      field<&TokenBudgetReport::status>("status"),
      field<&TokenBudgetReport::usage_percent>("usage_percent"),
      field<&TokenBudgetReport::remaining_tokens>("remaining_tokens"),
  };
  return spec;
}

ClassSpec budget_status_spec() {
  ClassSpec spec = class_spec<BudgetStatus>("BudgetStatus");
  spec.slots = {
      unary_slot<Py_tp_repr, &budget_status_repr>(),
      unary_slot<Py_nb_int, &budget_status_int>(),
  };
  // Each attribute name must equal the entry of kBudgetStatusNames at its variant, or
  // BudgetStatus.Warning would print as something else.
  spec.class_attributes = {
      {"Normal", &make_budget_status<0>},
      {"Warning", &make_budget_status<1>},
      {"Exceeded", &make_budget_status<2>},
      {"Critical", &make_budget_status<3>},
  };
  return spec;
}

}  // namespace

// The spec functions have internal linkage, so the classes have to be defined in this same source
// file.
TRYX_DEFINE_CLASS(LlmUsage, llm_usage_spec);
TRYX_DEFINE_CLASS(PromptTokensDetails, prompt_tokens_details_spec);
TRYX_DEFINE_CLASS(TokenUsage, token_usage_spec);
TRYX_DEFINE_CLASS(TokenBudgetReport, token_budget_report_spec);
TRYX_DEFINE_CLASS(BudgetStatus, budget_status_spec);

}  // namespace tryx::python
