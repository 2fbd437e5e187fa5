// The configuration of the default directories, as read by the bus and by the logging set-up.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_error.hpp"

namespace tryx::config {

// A new loader with the "override" strategy and the default directories, loaded on the calling thread.
// Broken files are reported on standard error as with any load.
Result<JsonValue, ConfigError> load_default_configuration();

// The member `section` of the default configuration when the load succeeds, gives an object and the member
// is an object; nullopt otherwise.
std::optional<JsonValue> default_configuration_section(std::string_view section);

}  // namespace tryx::config
