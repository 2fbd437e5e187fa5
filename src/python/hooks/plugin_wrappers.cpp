// The plugin call wrapper classes: no constructor, no methods, one read-write property per field.
#include "python/hooks/plugin_wrappers.hpp"

#include "python/frame/frame.hpp"

namespace tryx::python {
namespace {

ClassSpec tool_call_wrapper_spec() {
  ClassSpec spec = class_spec<ToolCallWrapper>("ToolCallWrapper");
  spec.properties = {
      field<&ToolCallWrapper::name>("name"),
      field<&ToolCallWrapper::args>("args"),
      field<&ToolCallWrapper::id>("id"),
  };
  return spec;
}

ClassSpec llm_request_wrapper_spec() {
  ClassSpec spec = class_spec<LlmRequestWrapper>("LlmRequestWrapper");
  spec.properties = {
      field<&LlmRequestWrapper::model>("model"),
      field<&LlmRequestWrapper::input>("input"),
      field<&LlmRequestWrapper::temperature>("temperature"),
      field<&LlmRequestWrapper::max_tokens>("max_tokens"),
      field<&LlmRequestWrapper::top_p>("top_p"),
      field<&LlmRequestWrapper::top_k>("top_k"),
  };
  return spec;
}

ClassSpec tool_result_wrapper_spec() {
  ClassSpec spec = class_spec<ToolResultWrapper>("ToolResultWrapper");
  spec.properties = {
      field<&ToolResultWrapper::result>("result"),
      field<&ToolResultWrapper::error>("error"),
      field<&ToolResultWrapper::success>("success"),
  };
  return spec;
}

ClassSpec llm_response_wrapper_spec() {
  ClassSpec spec = class_spec<LlmResponseWrapper>("LlmResponseWrapper");
  spec.properties = {
      field<&LlmResponseWrapper::response_type>("response_type"),
      field<&LlmResponseWrapper::content>("content"),
      field<&LlmResponseWrapper::tool_name>("tool_name"),
      field<&LlmResponseWrapper::tool_args>("tool_args"),
      field<&LlmResponseWrapper::tool_id>("tool_id"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(ToolCallWrapper, tool_call_wrapper_spec);
TRYX_DEFINE_CLASS(LlmRequestWrapper, llm_request_wrapper_spec);
TRYX_DEFINE_CLASS(ToolResultWrapper, tool_result_wrapper_spec);
TRYX_DEFINE_CLASS(LlmResponseWrapper, llm_response_wrapper_spec);

}  // namespace tryx::python
