// A skill read from a SKILL.md file, and its category.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tryx::llm {

enum class SkillCategory : std::uint8_t { Other = 0, Code = 1, Analysis = 2, Data = 3, Testing = 4, Utility = 5 };

// Lower-cases the whole text and compares it exactly ("test"/"testing", "util"/"utility", ...); anything
// else, surrounding spaces included, gives Other.
SkillCategory parse_skill_category(std::string_view text);

// "other", "code", "analysis", "data", "testing", "utility".
const char* skill_category_name(SkillCategory category) noexcept;

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path path;
  SkillCategory category = SkillCategory::Other;
  std::string instructions;
};

}  // namespace tryx::llm
