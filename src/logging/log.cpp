// Facade until a logger is initialised: records go nowhere.
#include "logging/log.hpp"

namespace tryx::logging {

bool enabled(Level, std::string_view) noexcept { return false; }

void write(Level, std::string_view, const char*, int, std::string_view) noexcept {}

}  // namespace tryx::logging
