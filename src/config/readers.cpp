// Dispatch of a configuration file's text to the reader of its format.
#include "config/sources.hpp"
#include "config/yaml_reader.hpp"

namespace tryx::config {

// Sends text to the reader for its format and brings failures to one error type. TOML results pass
// through unchanged, while YAML and JSON errors are wrapped here with their kind.
Result<JsonValue, ConfigError> parse_toml_text(std::string_view text);

Result<JsonValue, ConfigError> parse_config_text(ConfigFormat format, std::string_view text) {
  switch (format) {
    case ConfigFormat::toml: return parse_toml_text(text);
    case ConfigFormat::yaml: {
      auto value = parse_yaml_document(text);
      if (!value) return fail(ConfigError{ConfigError::Kind::yaml, std::move(value).error()});
      return std::move(value).value();
    }
    // JSON leaves the switch and is parsed below, outside the cases.
    case ConfigFormat::json: break;
  }
  auto value = parse_json(text);
  if (!value) return fail(ConfigError{ConfigError::Kind::json, value.error().display()});
  return std::move(value).value();
}

}  // namespace tryx::config
