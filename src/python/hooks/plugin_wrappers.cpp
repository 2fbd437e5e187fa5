// The plugin call wrapper classes: no constructor, no methods, one read-write property per field.
#include "python/hooks/plugin_wrappers.hpp"

#include "python/frame/frame.hpp"

namespace tryx::python {
namespace {

// The class is passed to field beside the member pointer because the type of such a pointer names
// the class that declares the member, which would be a base if the member were inherited.
ClassSpec tool_call_wrapper_spec() {
  ClassSpec spec = class_spec<ToolCallWrapper>("ToolCallWrapper");
  // The strings are the attribute names Python callables use. The compiler checks the members but
  // not the strings, so renaming a string breaks plugins without a build error.
  spec.properties = {
      field<&ToolCallWrapper::name, ToolCallWrapper>("name"),
      field<&ToolCallWrapper::args, ToolCallWrapper>("args"),
      field<&ToolCallWrapper::id, ToolCallWrapper>("id"),
  };
  return spec;
}

ClassSpec llm_request_wrapper_spec() {
  ClassSpec spec = class_spec<LlmRequestWrapper>("LlmRequestWrapper");
  // Assigning to one of these changes the wrapper object itself; the values take effect in the
  // request when the adapter maps the wrapper back.
  spec.properties = {
      field<&LlmRequestWrapper::model, LlmRequestWrapper>("model"),
      field<&LlmRequestWrapper::input, LlmRequestWrapper>("input"),
      field<&LlmRequestWrapper::temperature, LlmRequestWrapper>("temperature"),
      field<&LlmRequestWrapper::max_tokens, LlmRequestWrapper>("max_tokens"),
      field<&LlmRequestWrapper::top_p, LlmRequestWrapper>("top_p"),
      field<&LlmRequestWrapper::top_k, LlmRequestWrapper>("top_k"),
  };
  return spec;
}

ClassSpec tool_result_wrapper_spec() {
  ClassSpec spec = class_spec<ToolResultWrapper>("ToolResultWrapper");
  // Each property stands for its own field: setting error does not also turn success off, so a
  // callable that changes the outcome has to set both.
  spec.properties = {
      field<&ToolResultWrapper::result, ToolResultWrapper>("result"),
      field<&ToolResultWrapper::error, ToolResultWrapper>("error"),
      field<&ToolResultWrapper::success, ToolResultWrapper>("success"),
  };
  return spec;
}

ClassSpec llm_response_wrapper_spec() {
  ClassSpec spec = class_spec<LlmResponseWrapper>("LlmResponseWrapper");
  // Here too nothing links the fields: assigning response_type leaves content and the three tool
  // fields as they were.
  spec.properties = {
      field<&LlmResponseWrapper::response_type, LlmResponseWrapper>("response_type"),
      field<&LlmResponseWrapper::content, LlmResponseWrapper>("content"),
      field<&LlmResponseWrapper::tool_name, LlmResponseWrapper>("tool_name"),
      field<&LlmResponseWrapper::tool_args, LlmResponseWrapper>("tool_args"),
      field<&LlmResponseWrapper::tool_id, LlmResponseWrapper>("tool_id"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(ToolCallWrapper, tool_call_wrapper_spec);
TRYX_DEFINE_CLASS(LlmRequestWrapper, llm_request_wrapper_spec);
TRYX_DEFINE_CLASS(ToolResultWrapper, tool_result_wrapper_spec);
TRYX_DEFINE_CLASS(LlmResponseWrapper, llm_response_wrapper_spec);

}  // namespace tryx::python
