// Reading SKILL.md files: the front matter through the configuration's YAML reader, the body as instructions.
#include "agent/skills_loader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "config/sources.hpp"

namespace tryx::agent {
namespace {

// Decodes the character starting at `i` (or U+FFFD for a broken sequence) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) return {U'\uFFFD', 1};
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
  return {code, length};
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing white space.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [code, length] = decode_at(text, start);
    if (!is_white_space(code)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    auto [code, length] = decode_at(text, begin);
    if (!is_white_space(code) || begin + length != end) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// A whole regular file as text; empty when it cannot be read, is not a regular file (a FIFO would block the
// load for ever) or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = config::read_regular_file(path.string());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

bool names_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The entry names of a directory (without "." and ".."), sorted by their bytes.
Result<std::vector<std::string>, std::string> sorted_entries(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fail("IO error: " + process::os_error_text(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return fail("IO error: " + process::os_error_text(error));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<llm::Skill> parse_skill_file(std::string_view text, std::filesystem::path path) {
  // Some editors begin a UTF-8 file with a byte order mark; it is no part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view body = trim(text);
  if (!body.starts_with("---")) return std::nullopt;

  // The front matter runs from after the opening marker to the first later line that is exactly "---".
  std::optional<std::string_view> front_matter;
  std::string_view rest;
  for (std::size_t newline = body.find('\n', 3); newline != std::string_view::npos && !front_matter;) {
    const std::size_t line_start = newline + 1;
    newline = body.find('\n', line_start);
    std::string_view line = body.substr(line_start, newline == std::string_view::npos ? std::string_view::npos
                                                                                       : newline - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") {
      front_matter = body.substr(3, line_start - 3);
      rest = newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
    }
  }
  if (!front_matter) return std::nullopt;

  auto document = config::parse_config_text(config::ConfigFormat::yaml, *front_matter);
  if (!document || !document->is_object()) return std::nullopt;
  const JsonValue& fields = *document;
  const auto name = fields.find("name");
  if (name == fields.end() || !name->is_string()) return std::nullopt;
  const auto description = fields.find("description");
  const auto category = fields.find("category");

  llm::Skill skill;
  skill.name = name->get<std::string>();
  if (description != fields.end() && description->is_string()) skill.description = description->get<std::string>();
  if (category != fields.end() && category->is_string())
    skill.category = llm::parse_skill_category(category->get_ref<const std::string&>());
  skill.path = std::move(path);
  skill.instructions = std::string(trim(rest));
  return skill;
}

Result<std::vector<llm::Skill>, std::string> read_skills_from_dir(const std::string& dir) {
  std::vector<llm::Skill> skills;
  // A path that names nothing (a NUL inside names nothing either) loads nothing.
  struct stat status {};
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &status) != 0) return skills;
  auto names = sorted_entries(dir);
  if (!names) return fail(std::move(names).error() + ": '" + dir + "'");
  std::map<std::string, llm::Skill> found;
  for (const std::string& name : *names) {
    const std::filesystem::path folder = std::filesystem::path(dir) / name;
    if (!names_directory(folder)) continue;
    std::filesystem::path file = folder / "SKILL.md";
    const auto text = read_utf8_file(file);
    if (!text) continue;
    if (auto skill = parse_skill_file(*text, std::move(file))) found.insert_or_assign(skill->name, std::move(*skill));
  }
  skills.reserve(found.size());
  for (auto& [name, skill] : found) skills.push_back(std::move(skill));
  return skills;
}

void add_skills(Agent& agent, std::vector<llm::Skill> skills) {
  agent.skills.reserve(agent.skills.size() + skills.size());
  for (auto& skill : skills) agent.skills.push_back(std::move(skill));
  empty_slots(agent);
}

Result<void, std::string> register_skills_from_dir(Agent& agent, const std::string& dir) {
  // Every file is read once, before the agent changes, so a failure part-way loads nothing.
  auto skills = read_skills_from_dir(dir);
  if (!skills) return fail(std::move(skills).error());
  add_skills(agent, std::move(skills).value());
  return {};
}

}  // namespace tryx::agent
