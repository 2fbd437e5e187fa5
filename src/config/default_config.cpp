// Loading of the default configuration directories.
#include "config/default_config.hpp"

#include <string>

#include "config/loader.hpp"

namespace tryx::config {

// Loads the default directories through a loader that lives only for the call, so its cache is
// never reused and each call reads the files again. A section lookup pays for that full load too.
Result<JsonValue, ConfigError> load_default_configuration() {
  ConfigLoader loader(MergeStrategy::override_values);
  loader.with_default_dirs();
  return loader.load_sync();
}

std::optional<JsonValue> default_configuration_section(std::string_view section) {
  auto value = load_default_configuration();
  if (!value || !value->is_object()) return std::nullopt;
  auto found = value->find(std::string(section));
  if (found == value->end() || !found->is_object()) return std::nullopt;
  return std::move(*found);
}

}  // namespace tryx::config
