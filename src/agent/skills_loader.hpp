// Skills read from a directory: one folder per skill, each holding a SKILL.md file with YAML front matter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "common/result.hpp"
#include "llm/skill.hpp"

namespace tryx::agent {

// One SKILL.md text: after a byte order mark, if any, and leading white space a "---" line opens the front
// matter, which ends at the next line that is exactly "---"; the front matter is one YAML document with a string
// "name" (and optionally a string "description" and a "category"); the instructions are the rest of the text,
// trimmed. Empty when the text is not a skill.
std::optional<llm::Skill> parse_skill_file(std::string_view text, std::filesystem::path path);

// Reads every skill of the directory, in the order of their names. The directory's entries are read in sorted
// order and a later folder's skill replaces an earlier one of the same name. Entries that are not skills (no
// folder, no readable SKILL.md, no front matter, bad YAML, no string name) are skipped. A failure comes only when
// the directory cannot be listed: "IO error: ", the system's text and the directory as given ("IO error: Not a
// directory (os error 20): '<dir>'"). A path that does not exist gives none.
Result<std::vector<llm::Skill>, std::string> read_skills_from_dir(const std::string& dir);

// Appends skills to the agent's, then empties the engine and tool-snapshot slots so the next run offers them.
// Called under the Python agent's lock.
void add_skills(Agent& agent, std::vector<llm::Skill> skills);

// read_skills_from_dir, then add_skills: all or nothing, a failure leaves the agent as it was.
Result<void, std::string> register_skills_from_dir(Agent& agent, const std::string& dir);

}  // namespace tryx::agent
