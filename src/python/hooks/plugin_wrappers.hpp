// The four plugin call wrappers: plain records of typed properties that carry one plugin call's data to Python
// and back. Only the plugin adapter makes them; the setters keep every field at its type, so a returned
// wrapper can always be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/frame/classes.hpp"

namespace tryx::python {

struct ToolCallWrapper {
  std::string name;
  std::string args;  // compact JSON text of the arguments
  std::optional<std::string> id;
  bool operator==(const ToolCallWrapper&) const = default;
};

struct LlmRequestWrapper {
  std::string model;
  std::string input;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  bool operator==(const LlmRequestWrapper&) const = default;
};

struct ToolResultWrapper {
  std::string result;  // compact JSON text of the result value
  std::optional<std::string> error;
  bool success = false;
  bool operator==(const ToolResultWrapper&) const = default;
};

// The first choice of a response: "ToolCall" (its first tool call), "Text" (its content) or "Done".
struct LlmResponseWrapper {
  std::string response_type;
  std::optional<std::string> content;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_args;
  std::optional<std::string> tool_id;
  bool operator==(const LlmResponseWrapper&) const = default;
};

TRYX_DECLARE_CLASS(ToolCallWrapper);
TRYX_DECLARE_CLASS(LlmRequestWrapper);
TRYX_DECLARE_CLASS(ToolResultWrapper);
TRYX_DECLARE_CLASS(LlmResponseWrapper);

}  // namespace tryx::python
