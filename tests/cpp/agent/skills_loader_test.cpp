// Skills from SKILL.md files: what a file must hold, and how a directory of skill folders is loaded.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/skills_loader.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::agent {
namespace {

using test_support::TempDir;

// One row of the parser's table. A row without a skill demands that the text be refused, so good
// and bad files go through the same test body.
struct FileCase {
  const char* name;
  const char* text;
  // Empty when the text is not a skill.
  std::optional<llm::Skill> skill;
};

// Builds the expected value with the same "SKILL.md" path that the test hands to the parser. The
// fields are filled by position, so a change to their order in llm::Skill has to be followed here.
llm::Skill skill(std::string name, std::string description, llm::SkillCategory category, std::string instructions) {
  return llm::Skill{std::move(name), std::move(description), "SKILL.md", category, std::move(instructions)};
}

class SkillFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SkillFile, Parses) {
  const FileCase& c = GetParam();
  auto parsed = parse_skill_file(c.text, "SKILL.md");
  // This has to be fatal: once both sides agree, a parsed value guarantees that c.skill may be
  // dereferenced below, and an empty one means the refusal was expected.
  ASSERT_EQ(parsed.has_value(), c.skill.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->name, c.skill->name);
  EXPECT_EQ(parsed->description, c.skill->description);
  EXPECT_EQ(parsed->category, c.skill->category);
  EXPECT_EQ(parsed->instructions, c.skill->instructions);
  EXPECT_EQ(parsed->path, "SKILL.md");
}

// A category that is missing or is no known word gives Other, as "category: 5" does, and a refused
// row holds std::nullopt. The block value after "description: |" keeps its final newline, hence
// "--- not the end\n". The lambda turns each row's name into the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkillFile,
    ::testing::Values(
        FileCase{"category_and_trimmed_body", "---\nname: a\ncategory: Testing\n---\n\n  Do the thing.\n\nThen stop.\n\n",
                 skill("a", "", llm::SkillCategory::Testing, "Do the thing.\n\nThen stop.")},
        FileCase{"description", "---\nname: b\ndescription: Adds numbers\ncategory: 5\n---\nAdd.",
                 skill("b", "Adds numbers", llm::SkillCategory::Other, "Add.")},
        FileCase{"blank_lines_first", "\n\n \t---\nname: c\n---\nbody", skill("c", "", llm::SkillCategory::Other, "body")},
        FileCase{"markers_inside_values_do_not_end_it", "---\nname: d\ndescription: a---b\n---\nbody",
                 skill("d", "a---b", llm::SkillCategory::Other, "body")},
        FileCase{"only_an_exact_line_ends_it", "---\nname: e\ndescription: |\n  --- not the end\n---\nbody",
                 skill("e", "--- not the end\n", llm::SkillCategory::Other, "body")},
        FileCase{"windows_line_ends", "---\r\nname: f\r\ncategory: util\r\n---\r\nbody\r\n",
                 skill("f", "", llm::SkillCategory::Utility, "body")},
        FileCase{"no_body", "---\nname: g\n---", skill("g", "", llm::SkillCategory::Other, "")},
        // A UTF-8 byte order mark at the very start is no part of the text; anywhere else it is.
        FileCase{"byte_order_mark", "\xEF\xBB\xBF---\nname: k\n---\nbody",
                 skill("k", "", llm::SkillCategory::Other, "body")},
        FileCase{"byte_order_mark_then_blank_lines", "\xEF\xBB\xBF\r\n\n---\nname: l\n---\nbody",
                 skill("l", "", llm::SkillCategory::Other, "body")},
        FileCase{"byte_order_mark_after_blank_lines", "\n\xEF\xBB\xBF---\nname: m\n---\nbody", std::nullopt},
        FileCase{"text_before_the_marker", "intro\n---\nname: h\n---\nbody", std::nullopt},
        FileCase{"no_closing_marker", "---\nname: i\nbody", std::nullopt},
        FileCase{"closing_marker_not_on_its_own_line", "---\nname: j ---\nbody", std::nullopt},
        FileCase{"number_name", "---\nname: 42\n---\nbody", std::nullopt},
        FileCase{"no_name", "---\ndescription: x\n---\nbody", std::nullopt},
        FileCase{"empty_front_matter", "---\n---\nbody", std::nullopt},
        FileCase{"not_a_mapping", "---\n- name\n---\nbody", std::nullopt},
        FileCase{"bad_yaml", "---\nname: [unclosed\n---\nbody", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A default config and a router without providers are enough, because loading skills calls no
// model.
std::shared_ptr<Agent> make_agent() {
  return Agent::from_config(AgentConfig{}, std::make_shared<llm::LlmRouter>());
}

// Keeps the stored order and any repeats, so a comparison with the result checks sorting and
// duplicates too.
std::vector<std::string> names(const Agent& agent) {
  std::vector<std::string> out;
  for (const auto& s : agent.skills) out.push_back(s.name);
  return out;
}

// Skill folders that are good, broken or not skills at all.
void write_skills(const TempDir& dir) {
  // Written first but expected last, so the order of creation cannot pass for the sorted order.
  dir.write("skills/zeta/SKILL.md", "---\nname: zeta\ndescription: last by name\n---\nZ body");
  dir.write("skills/alpha/SKILL.md", "---\nname: alpha\ncategory: code\n---\nA body");
  // This folder and the next declare the same skill name with different bodies, and the body shows
  // which one was kept.
  dir.write("skills/dup1/SKILL.md", "---\nname: twin\n---\nfirst twin");
  dir.write("skills/dup2/SKILL.md", "---\nname: twin\n---\nsecond twin");
  dir.write("skills/no_front/SKILL.md", "just text");
  dir.write("skills/bad_yaml/SKILL.md", "---\nname: [x\n---\nbody");
  // The text would parse; the folder is passed over because no file in it is called SKILL.md.
  dir.write("skills/empty/README.md", "---\nname: readme\n---\nnot a skill file");
  // The front matter is fine, but a lone 0xE9 byte is not valid UTF-8, and the folder yields no
  // skill.
  dir.write("skills/latin1/SKILL.md", "---\nname: latin\n---\n\xE9");
  dir.write("skills/loose.md", "---\nname: loose\n---\nnot in a folder");
  // Here SKILL.md is itself a directory, so the name exists but there is no file to read.
  std::filesystem::create_directories(dir.path() / "skills" / "folder_named" / "SKILL.md");
  // A pipe that nobody writes to: reading it would wait for ever.
  std::filesystem::create_directories(dir.path() / "skills" / "pipe");
  // A fatal assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(::mkfifo((dir.path() / "skills" / "pipe" / "SKILL.md").c_str(), 0600), 0);
}

TEST(SkillsDirectory, LoadsTheGoodFoldersInNameOrder) {
  TempDir dir;
  write_skills(dir);
  // "linked" sorts after "alpha", so the same skill is met twice and the later path is the one
  // kept.
  std::filesystem::create_symlink(dir.path() / "skills" / "alpha", dir.path() / "skills" / "linked");
  auto agent = make_agent();
  // Both slots are filled first; otherwise finding them empty after the load would prove nothing.
  agent->engine_slot = std::make_unique<react::ReActEngine>();
  agent->tool_snapshot_slot = llm::ToolSnapshot{};

  ASSERT_TRUE(register_skills_from_dir(*agent, (dir.path() / "skills").string()));
  // The linked folder repeats alpha; "dup2" is listed after "dup1", so its twin wins.
  EXPECT_EQ(names(*agent), (std::vector<std::string>{"alpha", "twin", "zeta"}));
  EXPECT_EQ(agent->skills[0].category, llm::SkillCategory::Code);
  // The path goes through the link as listed and is not resolved to the alpha folder.
  EXPECT_EQ(agent->skills[0].path, dir.path() / "skills" / "linked" / "SKILL.md");
  EXPECT_EQ(agent->skills[1].instructions, "second twin");
  EXPECT_EQ(agent->skills[2].description, "last by name");
  // A successful load drops the engine and the tool snapshot that were made before the new skills.
  EXPECT_EQ(agent->engine_slot, nullptr);
  EXPECT_FALSE(agent->tool_snapshot_slot.has_value());

  // A second registration appends the same skills again.
  ASSERT_TRUE(register_skills_from_dir(*agent, (dir.path() / "skills").string()));
  // Equal names are merged within one load only, not against skills the agent already holds: 3 + 3
  // gives 6.
  EXPECT_EQ(names(*agent), (std::vector<std::string>{"alpha", "twin", "zeta", "alpha", "twin", "zeta"}));
}

TEST(SkillsDirectory, MissingDirectoryLoadsNothingAndAFileFails) {
  TempDir dir;
  auto agent = make_agent();
  // A directory that does not exist counts as success with no skills, unlike a path that names a
  // file.
  ASSERT_TRUE(register_skills_from_dir(*agent, (dir.path() / "nowhere").string()));
  // The length is explicit because the path holds a zero byte: 6 letters, the zero and "x" make 8.
  // Without it the string would end at "skills".
  ASSERT_TRUE(register_skills_from_dir(*agent, std::string("skills\0x", 8)));
  EXPECT_TRUE(agent->skills.empty());

  // A failure changes nothing: the skills and both slots stay.
  agent->skills.push_back(llm::Skill{"kept", "", "", llm::SkillCategory::Other, ""});
  // Filled again so that the checks at the end can tell a failed load, which leaves the slots
  // alone, from a successful one, which empties them.
  agent->engine_slot = std::make_unique<react::ReActEngine>();
  agent->tool_snapshot_slot = llm::ToolSnapshot{};
  const std::string file = dir.write("file.txt", "x");
  auto failed = register_skills_from_dir(*agent, file);
  ASSERT_FALSE(failed);
  // The system's text, then the path as given.
  EXPECT_EQ(failed.error(), "IO error: Not a directory (os error 20): '" + file + "'");
  EXPECT_EQ(names(*agent), (std::vector<std::string>{"kept"}));
  EXPECT_NE(agent->engine_slot, nullptr);
  EXPECT_TRUE(agent->tool_snapshot_slot.has_value());
}

}  // namespace
}  // namespace tryx::agent
