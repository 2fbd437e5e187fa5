// Loading and merging of a loader's sources, with the cache of the last successful load.
#include "config/loader.hpp"

#include <sys/stat.h>

#include "config/home.hpp"
#include "config/merge.hpp"
#include "logging/log.hpp"

namespace tryx::config {

namespace {

// Collects sources in order and folds them into one value, later sources over earlier ones, or
// stops at the first that loads. A successful result is cached and handed out as a copy until the
// source list changes or the cache is reset. Changes to files on disk are therefore not seen by a
// loader that holds a cached result.
constexpr const char* kTarget = "config::loader";

}  // namespace

std::string_view merge_strategy_name(MergeStrategy strategy) noexcept {
  switch (strategy) {
    case MergeStrategy::override_values: return "override";
    case MergeStrategy::deep_merge: return "deep_merge";
    case MergeStrategy::first: return "first";
    case MergeStrategy::accumulate: return "accumulate";
  }
  return "override";
}

Result<MergeStrategy, std::string> merge_strategy_from_text(std::optional<std::string_view> text) {
  std::string lowered(text.value_or("override"));
  // Only ASCII letters are lowered, so the result does not depend on the locale; the error text
  // below shows this lowered form.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "override") return MergeStrategy::override_values;
  if (lowered == "deep_merge" || lowered == "deepmerge") return MergeStrategy::deep_merge;
  if (lowered == "first") return MergeStrategy::first;
  if (lowered == "accumulate") return MergeStrategy::accumulate;
  return fail("Unsupported merge strategy '" + lowered + "'. Use one of: override, deep_merge, first, accumulate");
}

void ConfigLoader::add_source(ConfigSource source) {
  sources_.push_back(std::move(source));
  // The cached value was merged without the new source, so it must go.
  cached_.reset();
}

void ConfigLoader::with_default_dirs() {
  for (std::string_view dir : kDefaultConfigDirs) {
    std::string path = expand_tilde(dir);
    struct stat st{};
    // Existence is tested now, not at load time: a directory created later is not picked up unless
    // this is called again.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      TRYX_DEBUG(kTarget, "发现配置目录: {}", path);
      sources_.push_back(DirectorySource{std::move(path)});
    } else {
      TRYX_DEBUG(kTarget, "跳过不存在的配置目录: {}", path);
    }
  }
  cached_.reset();
}

Result<JsonValue, ConfigError> ConfigLoader::load_sync() {
  if (cached_) return *cached_;
  TRYX_INFO(kTarget, "开始加载配置（同步），策略: {}", merge_strategy_name(strategy_));
  TRYX_DEBUG(kTarget, "配置源数量: {}", sources_.size());
  if (sources_.empty()) {
    TRYX_WARN(kTarget, "未指定任何配置源，返回空配置");
    // The empty result is cached as well; adding a source drops it.
    cached_ = JsonValue::object();
    return JsonValue::object();
  }

  const bool first_only = strategy_ == MergeStrategy::first;
  // Used only in the debug message; it does not steer the loop.
  const char* on_failure = strategy_ == MergeStrategy::deep_merge || strategy_ == MergeStrategy::accumulate
                               ? "跳过"
                               : "尝试下一个";
  std::optional<JsonValue> result;
  for (const ConfigSource& source : sources_) {
    auto value = load_source(source);
    if (!value) {
      TRYX_DEBUG(kTarget, "加载配置源失败: {}, {}", value.error().display(), on_failure);
      continue;
    }
    if (first_only) {
      result = std::move(value).value();
      break;
    }
    // The first loaded value merges into an empty object. Under a deep merge, a later source whose
    // top value is not an object replaces everything gathered so far.
    JsonValue earlier = result ? std::move(*result) : JsonValue::object();
    result = strategy_ == MergeStrategy::accumulate ? merge_values_accumulate(std::move(earlier), std::move(*value))
                                                    : merge_values_deep(std::move(earlier), std::move(*value));
  }
  // An empty object from a source still counts as loaded. The failure is not cached, so the next
  // call tries the sources again.
  if (!result) return fail(ConfigError{ConfigError::Kind::load, "所有配置源均加载失败"});
  // The cache takes its copy before `result` is moved out.
  cached_ = *result;
  return std::move(*result);
}

}  // namespace tryx::config
