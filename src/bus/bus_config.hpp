// BusConfig: the settings of one bus session, and the messaging layer's configuration text made from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bus/bus_error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tryx::bus {

struct BusConfig {
  // "peer", "client" or "router", exactly as written; any other text is refused when a session opens.
  std::string mode = "peer";
  std::optional<std::vector<std::string>> connect;
  std::optional<std::vector<std::string>> listen;
  // Kept and readable; takes no part in opening a session.
  std::optional<std::string> peer;
};

// The JSON5 configuration text handed to the messaging layer, for example
// {"mode": "router", "listen": {"endpoints": ["tcp/127.0.0.1:7447"]}}. A mode that is not one of the three is a
// Session error: a misspelt "client" must not open a peer that listens on every interface.
Result<std::string, BusError> session_config_text(const BusConfig& config);

// Settings read from the "bus" member of a merged configuration value; defaults for anything missing
// or of the wrong kind.
BusConfig bus_config_from_configuration(const JsonValue& merged);

// Settings from the configuration files of the default directories; defaults when they cannot be loaded.
BusConfig bus_config_from_files();

}  // namespace tryx::bus
