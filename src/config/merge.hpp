// The two ways two configuration values combine, the earlier value first.
#pragma once

#include "common/json.hpp"

namespace tryx::config {

// Objects merge member by member (recursively); in every other case the later value replaces the earlier one.
JsonValue merge_values_deep(JsonValue earlier, JsonValue later);

// As the deep merge, except that two arrays are joined (earlier elements first).
JsonValue merge_values_accumulate(JsonValue earlier, JsonValue later);

}  // namespace tryx::config
