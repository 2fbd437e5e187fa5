// Display texts of configuration errors.
#include "config/config_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tryx::config {

// Turns configuration failures into readable text: a fixed prefix chosen by the kind, then the
// detail unchanged. Kind `not_found` with detail `a.yaml` gives "Config file not found: a.yaml".
std::string ConfigError::display() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::io: prefix = "IO error: "; break;
    case Kind::unsupported_format: prefix = "Unsupported file format: "; break;
    case Kind::toml: prefix = "TOML parse error: "; break;
    case Kind::yaml: prefix = "YAML parse error: "; break;
    case Kind::json: prefix = "JSON error: "; break;
    case Kind::not_found: prefix = "Config file not found: "; break;
    case Kind::load: prefix = "Load error: "; break;
  }
  return prefix + detail;
}

// Takes the number as an argument, so callers must pass `errno` before another call changes it.
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace tryx::config
