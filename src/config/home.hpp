// The user's home directory and "~" expansion, for the configuration directories and the log directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace tryx::config {

// HOME when set and not empty, else the user database's entry for the real user id; nullopt when neither.
std::optional<std::string> home_directory();

// "~" alone or a leading "~/" replaced by the home directory; any other text (and every text when the home
// directory is unknown or not valid UTF-8) is returned unchanged.
std::string expand_tilde(std::string_view text);

}  // namespace tryx::config
