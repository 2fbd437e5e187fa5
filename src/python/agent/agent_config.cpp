// AgentConfig: sixteen read-write settings, eight of them also given to the constructor.
#include "python/agent/agent_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/frame/frame.hpp"

namespace tryx::python {

// Gives Python a settings object with a constructor and read-write properties, and turns it into
// the record an agent is built from. Each value lands in one of two parts, `core` or `resilience`,
// and the property accessors are generated from pairs of member pointers that lead straight into
// the part. settings() works on a copy of `core` and derives both resilience records anew at each
// call, so a property changed later shows in the next call but not in a record handed out before.
agent::AgentConfig AgentConfig::settings() const {
  agent::AgentConfig copy = core;
  copy.rate_limit = agent::rate_limit_from(resilience);
  copy.circuit_breaker = agent::circuit_breaker_from(resilience);
  return copy;
}

namespace {

// Property accessors of one member of a part of the value (`core` or `resilience`).
template <auto Part, auto Member>
struct Setting {
  using PartType = std::remove_cvref_t<decltype(std::declval<AgentConfig>().*Part)>;
  using Value = std::remove_cvref_t<decltype(std::declval<PartType>().*Member)>;
  // Value has its const and reference stripped, so this returns a copy that does not depend on the
  // object staying alive.
  static Value get(const AgentConfig& self) { return (self.*Part).*Member; }
  static void set(AgentConfig& self, Value value) { (self.*Part).*Member = std::move(value); }
};

template <auto Member>
PropertyEntry core_setting(const char* name) {
  using S = Setting<&AgentConfig::core, Member>;
  // The accessors are template arguments, so each member gets its own pair of functions; `name` is
  // only what Python sees.
  return property<&S::get, &S::set>(name);
}

template <auto Member>
PropertyEntry resilience_setting(const char* name) {
  using S = Setting<&AgentConfig::resilience, Member>;
  return property<&S::get, &S::set>(name);
}

AgentConfig agent_config_new(PyTypeObject*, std::optional<std::string> name, std::optional<std::string> model,
                             std::optional<std::string> base_url, std::optional<std::string> api_key,
                             std::optional<std::string> system_prompt, std::optional<float> temperature,
                             std::optional<std::uint32_t> max_tokens, std::optional<std::uint64_t> timeout_secs) {
  // Starts from the defaults of both parts; an argument left out keeps its default, except
  // max_tokens below.
  AgentConfig config;
  agent::AgentConfig& core = config.core;
  if (name) core.name = std::move(*name);
  if (model) core.model = std::move(*model);
  if (base_url) core.base_url = std::move(*base_url);
  if (api_key) core.api_key = std::move(*api_key);
  if (system_prompt) core.system_prompt = std::move(*system_prompt);
  if (temperature) core.temperature = *temperature;
  // Assigned without a test because the optional goes across whole: 256 stores 256, and leaving it
  // out stores the empty value.
  core.max_tokens = max_tokens;
  if (timeout_secs) core.timeout_secs = *timeout_secs;
  return config;
}

ClassSpec agent_config_spec() {
  using agent::ResilienceSettings;
  using CoreConfig = agent::AgentConfig;
  ClassSpec spec = class_spec<AgentConfig>("AgentConfig");
  // The names follow the order of agent_config_new's parameters after the type object. Swapping
  // two of the same type, such as base_url and api_key, would still compile and store each text
  // under the other setting.
  spec.constructor = constructor<AgentConfig, &agent_config_new>(
      {optional("name"), optional("model"), optional("base_url"), optional("api_key"), optional("system_prompt"),
       optional("temperature"), optional("max_tokens"), optional("timeout_secs")});
  // max_steps and the seven resilience settings are not constructor arguments, so Python changes
  // them only through these properties.
  spec.properties = {
      core_setting<&CoreConfig::name>("name"),
      core_setting<&CoreConfig::model>("model"),
      core_setting<&CoreConfig::base_url>("base_url"),
      core_setting<&CoreConfig::api_key>("api_key"),
      core_setting<&CoreConfig::system_prompt>("system_prompt"),
      core_setting<&CoreConfig::temperature>("temperature"),
      core_setting<&CoreConfig::max_tokens>("max_tokens"),
      core_setting<&CoreConfig::timeout_secs>("timeout_secs"),
      core_setting<&CoreConfig::max_steps>("max_steps"),
      resilience_setting<&ResilienceSettings::circuit_breaker_max_failures>("circuit_breaker_max_failures"),
      resilience_setting<&ResilienceSettings::circuit_breaker_cooldown_secs>("circuit_breaker_cooldown_secs"),
      resilience_setting<&ResilienceSettings::rate_limit_capacity>("rate_limit_capacity"),
      resilience_setting<&ResilienceSettings::rate_limit_window_secs>("rate_limit_window_secs"),
      resilience_setting<&ResilienceSettings::rate_limit_max_retries>("rate_limit_max_retries"),
      resilience_setting<&ResilienceSettings::rate_limit_retry_backoff_secs>("rate_limit_retry_backoff_secs"),
      resilience_setting<&ResilienceSettings::rate_limit_auto_wait>("rate_limit_auto_wait"),
  };
  return spec;
}

}  // namespace

TRYX_DEFINE_CLASS(AgentConfig, agent_config_spec);

}  // namespace tryx::python
