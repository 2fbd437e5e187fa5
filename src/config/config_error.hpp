// ConfigError: the error value of the configuration loader, with its display texts.
#pragma once

#include <string>

namespace tryx::config {

struct ConfigError {
  enum class Kind { io, unsupported_format, toml, yaml, json, not_found, load };

  Kind kind = Kind::load;
  // The payload's own text: an I/O error's text, a path, a reader's error text or a free text.
  std::string detail;

  // The kind's prefix ("IO error: ", "Config file not found: ", ...) followed by the detail.
  std::string display() const;
};

// The text of an operating-system error number, as shown inside error texts.
std::string os_error_text(int error_number);

}  // namespace tryx::config
