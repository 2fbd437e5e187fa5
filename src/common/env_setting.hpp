// The module's own settings from TRYX_ environment variables, checked: a value that cannot be used is named once
// on stderr with what is used instead, never taken in silence.
#pragma once

#include <cstdint>

namespace tryx {

// The whole number in the variable `name`; `fallback` when it is unset or empty. A value that is not a whole
// number (digits only), or is below `min`, is named and `fallback` is used; one above `max` is named and `max` is
// used.
std::uint64_t count_setting(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);

// Whether the switch `name` is on: "1", "true", "yes", "y", "on" (any case). Unset, empty, "0", "false", "no", "n"
// and "off" are off; anything else is named and taken as off. Every switch reads these words alike.
bool switch_setting(const char* name);

}  // namespace tryx
