// Engine builder, skill cache and the skill tools.
#include "react/engine.hpp"

namespace tryx::react {
namespace {

// Caches skill instructions for a limited time, makes the tools that hand them to a model, and
// assembles an engine from a builder's settings. The cache keeps its entries behind one mutex and
// judges their age by the clock it was given. The schema built here serves both the load_skill
// tool and the definition of the same name, so the two agree on the argument. The builder gathers
// values through chained setters, and build moves them into the engine, failing only when no
// provider was set.
JsonValue load_skill_parameters() {
  return JsonValue{{"type", "object"},
                   {"properties", {{"name", {{"type", "string"}, {"description", "Name of the skill to load"}}}}},
                   {"required", JsonValue::array({"name"})}};
}

// The separator goes between names only: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

}  // namespace

SkillCache::SkillCache(std::shared_ptr<const Clock> clock, Duration ttl)
    : clock_(std::move(clock)), ttl_(ttl), shared_(std::make_shared<Shared>()) {}

// The first fresh entry wins: while one exists, the new instructions are dropped and the cached
// ones returned. A missing or expired entry is replaced.
std::shared_ptr<const SkillCacheEntry> SkillCache::insert(const std::string& name, std::string instructions) const {
  const Instant now = clock_->now();
  std::lock_guard lock(shared_->mutex);
  auto& slot = shared_->entries[name];
  if (slot) {
    // The time is read before the lock, so another thread may have stored a later cached_at
    // meanwhile; such an entry counts as age zero instead of negative.
    Duration age = now > slot->cached_at ? now - slot->cached_at : Duration::zero();
    // An entry whose age equals the ttl is already stale: with a ttl of 60 s, 59 s is kept and 60
    // s replaced. A ttl of zero therefore keeps nothing fresh.
    if (age < ttl_) return std::make_shared<const SkillCacheEntry>(*slot);
  }
  // Copies the instructions, because the next line moves them into the caller's own entry;
  // swapping the two would cache a moved-from string.
  slot = std::make_shared<const SkillCacheEntry>(SkillCacheEntry{instructions, now});
  return std::make_shared<const SkillCacheEntry>(SkillCacheEntry{std::move(instructions), now});
}

std::shared_ptr<const SkillCacheEntry> SkillCache::find_fresh(const std::string& name) const {
  const Instant now = clock_->now();
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find(name);
  if (found == shared_->entries.end()) return nullptr;
  const auto& entry = found->second;
  Duration age = now > entry->cached_at ? now - entry->cached_at : Duration::zero();
  // Returns a share of the stored entry, which is const, so it stays valid for the caller after
  // the map drops or replaces it.
  if (age < ttl_) return entry;
  // Expired entries are removed here, on lookup; one whose name is not asked for again stays in
  // the map.
  shared_->entries.erase(found);
  return nullptr;
}

std::shared_ptr<FunctionTool> skill_instructions_tool(const llm::Skill& skill) {
  // The handler owns copies of the name and text, so the tool does not depend on the skill's
  // lifetime. It ignores its arguments.
  auto handler = [name = skill.name, instructions = skill.instructions](const JsonValue&) -> ToolResult {
    return JsonValue{{"instructions", instructions}, {"skill", name}};
  };
  return std::make_shared<FunctionTool>(skill.name, "Get instructions for the " + skill.name + " skill", "skill",
                                        JsonValue{{"type", "object"},
                                                  {"properties", JsonValue::object()},
                                                  {"required", JsonValue::array()}},
                                        std::move(handler), true);
}

std::shared_ptr<FunctionTool> load_skill_lookup(std::vector<llm::Skill> skills, std::vector<std::string> names) {
  auto handler = [skills = std::move(skills), names = std::move(names)](const JsonValue& args) -> ToolResult {
    // Stays "unknown" when the arguments are no object or "name" is missing or not a string, so
    // the lookup then normally ends in the not-found answer.
    std::string requested = "unknown";
    if (args.is_object()) {
      if (auto member = args.find("name"); member != args.end() && member->is_string()) requested = *member;
    }
    // With duplicate names the first skill in the list is returned.
    for (const auto& skill : skills) {
      if (skill.name == requested)
        return JsonValue{{"name", skill.name}, {"description", skill.description}, {"instructions", skill.instructions}};
    }
    // A miss is an ordinary result with an "error" member, not a failed ToolResult. The names
    // listed come from the separate names argument, not from skills, so the caller must keep the
    // two in step.
    return JsonValue{{"error", "Skill '" + requested + "' not found. Available: " + joined(names, ", ")}};
  };
  return std::make_shared<FunctionTool>("load_skill", "Load a skill by name to get its instructions", "general",
                                        load_skill_parameters(), std::move(handler), false);
}

llm::ToolSpec load_skill_definition() {
  return llm::ToolSpec{"load_skill",
                       "Load skill instructions by name. Returns the skill's instructions which you should use to "
                       "answer the user's question.",
                       load_skill_parameters()};
}

std::string_view engine_tool_name(const EngineTool& tool) {
  // Dereferences whichever handle the variant holds without a check, so it must not be null.
  return std::visit([](const auto& handle) { return handle->name(); }, tool);
}

ReActEngineBuilder& ReActEngineBuilder::provider(std::shared_ptr<llm::LlmProvider> provider) {
  provider_ = std::move(provider);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::model(std::string model) {
  model_ = std::move(model);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::hooks(AgentHooks hooks) {
  hooks_ = std::move(hooks);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::skill_cache(SkillCache cache) {
  skill_cache_ = std::move(cache);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::rate_limit_config(std::optional<RateLimitConfig> config) {
  rate_limit_config_ = config;
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::rate_limiter(std::optional<RateLimiter> limiter) {
  rate_limiter_ = std::move(limiter);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::circuit_breaker(std::optional<CircuitBreaker> breaker) {
  circuit_breaker_ = std::move(breaker);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::max_steps(std::uint64_t steps) {
  max_steps_ = steps;
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::llm_timeout_secs(std::uint64_t secs) {
  llm_timeout_secs_ = secs;
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::telemetry_enabled(bool enabled) {
  telemetry_enabled_ = enabled;
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::clock(std::shared_ptr<const Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}
ReActEngineBuilder& ReActEngineBuilder::add_tool(EngineTool tool) {
  // Copied into a string of its own before the tool is moved into the map, since the name is only
  // a view.
  std::string name(engine_tool_name(tool));
  // A later tool with the same name replaces the earlier one.
  tools_.insert_or_assign(std::move(name), std::move(tool));
  return *this;
}

// Callable only on an rvalue, as in std::move(builder).build(), because it empties the builder.
// Without a provider it fails before anything is moved.
Result<std::unique_ptr<ReActEngine>, EngineBuildError> ReActEngineBuilder::build() && {
  if (!provider_) return fail(EngineBuildError{});
  auto engine = std::make_unique<ReActEngine>();
  engine->provider = std::move(provider_);
  engine->model = std::move(model_);
  engine->hooks = hooks_ ? std::move(*hooks_) : AgentHooks{};
  // The default cache copies clock_, so this must run before clock_ is moved into the engine
  // below; otherwise the cache would hold a null clock.
  engine->skill_cache = skill_cache_ ? std::move(*skill_cache_) : SkillCache(clock_);
  engine->rate_limit_config = rate_limit_config_;
  engine->rate_limiter = std::move(rate_limiter_);
  engine->circuit_breaker = std::move(circuit_breaker_);
  engine->tools = std::move(tools_);
  engine->max_steps = max_steps_;
  engine->llm_timeout_secs = llm_timeout_secs_;
  engine->telemetry_enabled = telemetry_enabled_;
  engine->clock = std::move(clock_);
  return engine;
}

}  // namespace tryx::react
