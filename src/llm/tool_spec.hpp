// What the model may use during one run: the offered tools and the skill, rule and instruction lists.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/written_json.hpp"

namespace tryx::llm {

// One tool as offered to the model.
struct ToolSpec {
  std::string name;         // the registered name; the wire may carry a safe alias (see convert.hpp)
  std::string description;
  WrittenJson parameters;   // a JSON Schema object for the arguments, its numbers as written when read from text
};

struct SkillSummary {
  std::string category;  // text form of the skill's SkillCategory
  std::string description;
  std::string name;
};

struct RuleEntry {
  std::string text;
};

struct InstructionEntry {
  std::string title;
  std::string text;
};

// The per-run view handed read-only to every provider call; a plain value, deep-copied.
struct ToolSnapshot {
  std::string agent_name;
  std::vector<ToolSpec> tools;
  std::vector<SkillSummary> skills;
  std::vector<RuleEntry> rules;
  std::vector<InstructionEntry> instructions;
};

}  // namespace tryx::llm
