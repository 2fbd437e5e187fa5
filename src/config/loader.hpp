// ConfigLoader: an ordered list of configuration sources merged by a strategy into one cached JsonValue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_error.hpp"
#include "config/sources.hpp"

namespace tryx::config {

enum class MergeStrategy { override_values, deep_merge, first, accumulate };

// "override", "deep_merge", "first", "accumulate".
std::string_view merge_strategy_name(MergeStrategy strategy) noexcept;

// The strategy named by a text, case-insensitive in ASCII ("deepmerge" is accepted too); otherwise the
// error text "Unsupported merge strategy '<lowered text>'. Use one of: ...". None or no text means "override".
Result<MergeStrategy, std::string> merge_strategy_from_text(std::optional<std::string_view> text);

// Not thread-safe: one thread at a time (the Python class guards it with a lock).
class ConfigLoader {
 public:
  explicit ConfigLoader(MergeStrategy strategy = MergeStrategy::override_values) : strategy_(strategy) {}

  // Appends a source; the next load reads every source again.
  void add_source(ConfigSource source);
  // Appends a directory source for each default directory that exists, in their order; drops the cache.
  void with_default_dirs();
  // Drops the cached result; the sources stay.
  void reset() { cached_.reset(); }

  // The merged value: the cached copy when there is one, else every source read and merged by the strategy.
  // Sources that fail are skipped; fails only when no source loads ("Load error: 所有配置源均加载失败").
  Result<JsonValue, ConfigError> load_sync();

  MergeStrategy strategy() const noexcept { return strategy_; }
  const std::vector<ConfigSource>& sources() const noexcept { return sources_; }
  bool has_cached_result() const noexcept { return cached_.has_value(); }

 private:
  std::vector<ConfigSource> sources_;
  std::optional<JsonValue> cached_;
  MergeStrategy strategy_;
};

}  // namespace tryx::config
