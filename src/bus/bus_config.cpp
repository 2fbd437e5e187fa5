// Bus settings from a record or from the configuration files, and the session configuration text.
#include "bus/bus_config.hpp"

#include "config/default_config.hpp"

namespace tryx::bus {
namespace {

// All or nothing: one item that is not a string discards the whole list, so ["a", 5] gives
// nullopt, while [] gives an empty list that counts as set.
std::optional<std::vector<std::string>> string_list(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Written through the JSON serializer so that quotes or backslashes in an endpoint are escaped and
// cannot break the surrounding text.
std::string endpoints(const std::vector<std::string>& list) { return to_json_text(JsonValue(list)); }

}  // namespace

Result<std::string, BusError> session_config_text(const BusConfig& config) {
  // The match is exact and case-sensitive, so "Peer" is refused.
  if (config.mode != "peer" && config.mode != "client" && config.mode != "router") {
    return fail(BusError::session("unknown bus mode " + to_json_text(JsonValue(config.mode)) +
                                  R"(: the mode is "peer", "client" or "router")"));
  }
  std::string text = R"({"mode": )" + to_json_text(JsonValue(config.mode));
  // An unset list leaves its key out, but an empty one is still written as []. The mode always
  // comes first, so each part can bring its own leading comma.
  if (config.listen) text += R"(, "listen": {"endpoints": )" + endpoints(*config.listen) + "}";
  if (config.connect) text += R"(, "connect": {"endpoints": )" + endpoints(*config.connect) + "}";
  text += "}";
  return text;
}

BusConfig bus_config_from_configuration(const JsonValue& merged) {
  BusConfig config;
  if (!merged.is_object()) return config;
  auto bus = merged.find("bus");
  if (bus == merged.end() || !bus->is_object()) return config;
  // The text is copied unchecked; an unknown mode fails only in session_config_text. A mode such
  // as 5 keeps "peer".
  if (auto mode = bus->find("mode"); mode != bus->end() && mode->is_string()) config.mode = mode->get<std::string>();
  config.connect = string_list(*bus, "connect");
  config.listen = string_list(*bus, "listen");
  if (auto peer = bus->find("peer"); peer != bus->end() && peer->is_string()) config.peer = peer->get<std::string>();
  return config;
}

BusConfig bus_config_from_files() {
  auto merged = config::load_default_configuration();
  if (!merged) return {};
  return bus_config_from_configuration(*merged);
}

}  // namespace tryx::bus
