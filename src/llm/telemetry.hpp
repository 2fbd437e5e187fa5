// Telemetry events of the engine loops: each one becomes a single log record under "react::telemetry".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/json.hpp"

namespace tryx::llm {

struct LlmCallTelemetry {
  std::string model;
  std::uint32_t tokens = 0;
};
struct ToolCallTelemetry {
  std::string tool;
  std::uint64_t duration_ms = 0;
};
struct ErrorTelemetry {
  std::string text;
};
struct CheckpointTelemetry {
  JsonValue value;
};
struct ToolTelemetry {
  std::string name;
  JsonValue input;
  JsonValue output;
};
struct FinalAnswerTelemetry {
  std::string text;
};

// Variant order: LlmCall, ToolCall, Error, Checkpoint, Tool, FinalAnswer.
using TelemetryEvent = std::variant<LlmCallTelemetry, ToolCallTelemetry, ErrorTelemetry, CheckpointTelemetry,
                                    ToolTelemetry, FinalAnswerTelemetry>;

// The record's text ("Tool: echo input={...} output=\"x\"", "Final answer: 42", ...).
std::string telemetry_text(const TelemetryEvent& event);

// Logs the event when `enabled`: Error at error level, the rest at debug level; the level check comes
// before any formatting.
void log_telemetry(bool enabled, const TelemetryEvent& event);

}  // namespace tryx::llm
