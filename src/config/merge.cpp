// Deep and accumulating merges of configuration values.
#include "config/merge.hpp"

namespace tryx::config {

namespace {

// Folds the later value into the earlier one, recursing where both sides are objects; the two
// public functions differ only in the template flag. Merging {"a":[1],"b":1} with {"a":[2]} gives
// "a" as [2], or [1,2] when arrays are joined, and keeps "b".
template <bool kJoinArrays>
JsonValue merge(JsonValue earlier, JsonValue later) {
  if constexpr (kJoinArrays) {
    if (earlier.is_array() && later.is_array()) {
      for (auto& element : later) earlier.push_back(std::move(element));
      return earlier;
    }
  }
  // A later null also replaces the earlier value; it does not delete the member.
  if (!earlier.is_object() || !later.is_object()) return later;
  for (auto& [key, value] : later.items()) {
    auto found = earlier.find(key);
    if (found == earlier.end()) {
      earlier.emplace(key, std::move(value));
    } else {
      *found = merge<kJoinArrays>(std::move(*found), std::move(value));
    }
  }
  return earlier;
}

}  // namespace

JsonValue merge_values_deep(JsonValue earlier, JsonValue later) {
  return merge<false>(std::move(earlier), std::move(later));
}

JsonValue merge_values_accumulate(JsonValue earlier, JsonValue later) {
  return merge<true>(std::move(earlier), std::move(later));
}

}  // namespace tryx::config
