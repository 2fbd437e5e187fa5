// Skill categories: parsing the front-matter text and the text form.
#include "llm/skill.hpp"

#include <string>

namespace tryx::llm {

SkillCategory parse_skill_category(std::string_view text) {
  // ASCII lower-casing is enough: no non-ASCII character lower-cases to a text made only of ASCII letters,
  // so a text holding one can match none of the names either way.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "code") return SkillCategory::Code;
  if (lower == "analysis") return SkillCategory::Analysis;
  if (lower == "data") return SkillCategory::Data;
  if (lower == "test" || lower == "testing") return SkillCategory::Testing;
  if (lower == "util" || lower == "utility") return SkillCategory::Utility;
  return SkillCategory::Other;
}

const char* skill_category_name(SkillCategory category) noexcept {
  switch (category) {
    case SkillCategory::Code: return "code";
    case SkillCategory::Analysis: return "analysis";
    case SkillCategory::Data: return "data";
    case SkillCategory::Testing: return "testing";
    case SkillCategory::Utility: return "utility";
    case SkillCategory::Other: break;
  }
  return "other";
}

}  // namespace tryx::llm
