// The logging facade of the core: records with a level and a target (a component path such as "react::engine").
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/log_hook.hpp"

namespace tryx::logging {

// The levels are defined in common, so that the lowest layer can write records through its log hook.
using Level = LogLevel;

// True when a record of this level and target would be written anywhere. Cheap and safe from any thread:
// an atomic level check comes first, so before a logger is installed every record stops here.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one record to the installed logger, if any and if its filter lets the record through; never throws.
// `file` and `line` are the call site's; the target doubles as the record's module path.
void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept;

}  // namespace tryx::logging

#define TRYX_LOG(level, target, ...)                                                           \
  do {                                                                                         \
    if (::tryx::logging::enabled(level, target))                                               \
      ::tryx::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));   \
  } while (0)

#define TRYX_TRACE(target, ...) TRYX_LOG(::tryx::logging::Level::trace, target, __VA_ARGS__)
#define TRYX_DEBUG(target, ...) TRYX_LOG(::tryx::logging::Level::debug, target, __VA_ARGS__)
#define TRYX_INFO(target, ...) TRYX_LOG(::tryx::logging::Level::info, target, __VA_ARGS__)
#define TRYX_WARN(target, ...) TRYX_LOG(::tryx::logging::Level::warn, target, __VA_ARGS__)
#define TRYX_ERROR(target, ...) TRYX_LOG(::tryx::logging::Level::error, target, __VA_ARGS__)
