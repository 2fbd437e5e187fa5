// Telemetry: formatting an event into its one log line.
#include "llm/telemetry.hpp"

#include "logging/log.hpp"

namespace tryx::llm {
namespace {

constexpr const char* kTarget = "react::telemetry";
constexpr const char* kSourceFile = "src/llm/telemetry";

// std::visit needs an overload for every alternative of TelemetryEvent, so a new alternative stops
// the build until its text is added here. Plain strings go in as they are, while JSON values are
// serialized first: a tool "echo" whose output is the string x gives output="x", quotes included.
struct TextOf {
  std::string operator()(const LlmCallTelemetry& e) const {
    return "LLM call: model=" + e.model + ", tokens=" + std::to_string(e.tokens);
  }
  std::string operator()(const ToolCallTelemetry& e) const {
    return "Tool call: tool=" + e.tool + ", duration_ms=" + std::to_string(e.duration_ms);
  }
  std::string operator()(const ErrorTelemetry& e) const { return "Telemetry error: " + e.text; }
  std::string operator()(const CheckpointTelemetry& e) const { return "Checkpoint: " + to_json_text(e.value); }
  std::string operator()(const ToolTelemetry& e) const {
    return "Tool: " + e.name + " input=" + to_json_text(e.input) + " output=" + to_json_text(e.output);
  }
  std::string operator()(const FinalAnswerTelemetry& e) const { return "Final answer: " + e.text; }
};

}  // namespace

std::string telemetry_text(const TelemetryEvent& event) { return std::visit(TextOf{}, event); }

void log_telemetry(bool enabled, const TelemetryEvent& event) {
  if (!enabled) return;
  auto level = std::holds_alternative<ErrorTelemetry>(event) ? logging::Level::error : logging::Level::debug;
  // The level depends on the alternative, so it is picked first: under a filter that drops debug
  // records, an ErrorTelemetry can still pass. Returning here spares serializing whole checkpoints
  // and tool outputs.
  if (!logging::enabled(level, kTarget)) return;
  // Telemetry records name the telemetry module as their file, without a line.
  logging::write(level, kTarget, kSourceFile, 0, telemetry_text(event));
}

}  // namespace tryx::llm
