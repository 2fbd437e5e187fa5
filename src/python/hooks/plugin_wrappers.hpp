// The four plugin call wrappers: plain records of typed properties that carry one plugin call's data to Python
// and back. Only the plugin adapter makes them; the setters keep every field at its type, so a returned
// wrapper can always be read.
#pragma once

#include "python/frame/classes.hpp"
#include "react/plugin_views.hpp"

namespace tryx::python {

// The wrappers are the core's plugin views (react/plugin_views.hpp) under their Python class names.
struct ToolCallWrapper : react::ToolCallView {
  static constexpr bool works_in_forked_copy = true;
};
struct LlmRequestWrapper : react::LlmRequestView {
  static constexpr bool works_in_forked_copy = true;
};
struct ToolResultWrapper : react::ToolResultView {
  static constexpr bool works_in_forked_copy = true;
};
struct LlmResponseWrapper : react::LlmResponseView {
  static constexpr bool works_in_forked_copy = true;
};

TRYX_DECLARE_CLASS(ToolCallWrapper);
TRYX_DECLARE_CLASS(LlmRequestWrapper);
TRYX_DECLARE_CLASS(ToolResultWrapper);
TRYX_DECLARE_CLASS(LlmResponseWrapper);

}  // namespace tryx::python
