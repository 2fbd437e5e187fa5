// The loader's merge strategies, failure rules and cache, on inline, file and directory sources.
#include "config/loader.hpp"

#include <gtest/gtest.h>

#include "config/merge.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::config {
namespace {

using test_support::TempDir;

// Expected values are compared as parsed trees, so spacing and member order in the literals do not
// matter.
JsonValue json(std::string_view text) { return JsonValue::parse(text); }

// One row holds two documents and the four results of merging them. The order of expected must
// match the strategies array in TwoInlineSources, because one index picks from both.
struct MergeCase {
  const char* name;
  const char* earlier;
  const char* later;
  // Expected result per strategy: override, deep_merge, first, accumulate.
  const char* expected[4];
};

class StrategyTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(StrategyTable, TwoInlineSources) {
  const MergeCase& c = GetParam();
  const MergeStrategy strategies[] = {MergeStrategy::override_values, MergeStrategy::deep_merge, MergeStrategy::first,
                                      MergeStrategy::accumulate};
  for (int i = 0; i < 4; ++i) {
    // A fresh loader for each strategy, so no source or cached result carries over from the
    // previous round.
    ConfigLoader loader(strategies[i]);
    loader.add_source(InlineSource{json(c.earlier)});
    loader.add_source(InlineSource{json(c.later)});
    auto result = loader.load_sync();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, json(c.expected[i])) << merge_strategy_name(strategies[i]);
  }
}

// override and deep_merge agree in all five rows: both merge objects member by member and replace
// everything else. first returns the earlier document untouched. accumulate differs from them just
// where two arrays meet: [1,2] then [3] gives [3] for override and deep_merge, [1,2] for first and
// [1,2,3] for accumulate. A later null counts as a value and replaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrategyTable,
    ::testing::Values(
        MergeCase{"nested", R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3},"b":4})",
                  {R"({"a":{"x":1,"y":3},"b":4})", R"({"a":{"x":1,"y":3},"b":4})", R"({"a":{"x":1,"y":2}})",
                   R"({"a":{"x":1,"y":3},"b":4})"}},
        MergeCase{"arrays", R"({"l":[1,2]})", R"({"l":[3]})",
                  {R"({"l":[3]})", R"({"l":[3]})", R"({"l":[1,2]})", R"({"l":[1,2,3]})"}},
        MergeCase{"null_replaces", R"({"a":1})", R"({"a":null})",
                  {R"({"a":null})", R"({"a":null})", R"({"a":1})", R"({"a":null})"}},
        MergeCase{"top_level_arrays", "[1]", "[2]", {"[2]", "[2]", "[1]", "[1,2]"}},
        MergeCase{"scalar_over_object", R"({"a":{"x":1}})", R"({"a":"s"})",
                  {R"({"a":"s"})", R"({"a":"s"})", R"({"a":{"x":1}})", R"({"a":"s"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeValues, AccumulateJoinsArraysAtAnyDepthButReplacesMismatchedKinds) {
  EXPECT_EQ(merge_values_accumulate(json(R"({"a":{"l":[1]}})"), json(R"({"a":{"l":[2],"m":0}})")),
            json(R"({"a":{"l":[1,2],"m":0}})"));
  // An array meeting an object is not joined; the later value wins whole, and a null at the top
  // replaces the entire document in the same way.
  EXPECT_EQ(merge_values_accumulate(json(R"({"l":[1]})"), json(R"({"l":{"k":1}})")), json(R"({"l":{"k":1}})"));
  EXPECT_EQ(merge_values_deep(json(R"({"a":{"x":1}})"), json("null")), json("null"));
}

TEST(ConfigLoader, SkipsFailingSourcesAndFailsOnlyWhenNoneLoads) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.toml").string();
  for (auto strategy : {MergeStrategy::override_values, MergeStrategy::deep_merge, MergeStrategy::first,
                        MergeStrategy::accumulate}) {
    ConfigLoader loader(strategy);
    loader.add_source(FileSource{missing});
    auto failed = loader.load_sync();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "Load error: 所有配置源均加载失败");
    // A failed load must leave nothing in the cache, or the failure could be mistaken for a
    // result.
    EXPECT_FALSE(loader.has_cached_result());

    // The missing file stays in front of the new source, so this load has to step over it. For
    // first this means the first source that loads, not the first one added.
    loader.add_source(InlineSource{json(R"({"k":true})")});
    auto loaded = loader.load_sync();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, json(R"({"k":true})"));
  }
}

// An empty directory loads as {}, which is a success, so first stops there and k never appears. A
// missing file, by contrast, is skipped.
TEST(ConfigLoader, FirstTakesAnEmptyDirectoryAsALoadedSource) {
  TempDir dir;
  ConfigLoader loader(MergeStrategy::first);
  loader.add_source(DirectorySource{dir.str()});
  loader.add_source(InlineSource{json(R"({"k":1})")});
  auto result = loader.load_sync();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, JsonValue::object());
}

// Having no sources is not the same as having all of them fail: it succeeds with {} and the result
// is cached.
TEST(ConfigLoader, NoSourceGivesAnEmptyObjectAndCachesIt) {
  ConfigLoader loader;
  EXPECT_EQ(*loader.load_sync(), JsonValue::object());
  EXPECT_TRUE(loader.has_cached_result());
  EXPECT_EQ(*loader.load_sync(), JsonValue::object());
}

TEST(ConfigLoader, CacheHoldsUntilASourceIsAddedOrReset) {
  TempDir dir;
  const std::string file = dir.write("c.json", R"({"v":1})");
  ConfigLoader loader;
  loader.add_source(FileSource{file});
  EXPECT_EQ(*loader.load_sync(), json(R"({"v":1})"));

  dir.write("c.json", R"({"v":2})");
  EXPECT_EQ(*loader.load_sync(), json(R"({"v":1})")) << "a cached load reads no file";
  loader.reset();
  EXPECT_EQ(*loader.load_sync(), json(R"({"v":2})"));

  dir.write("c.json", R"({"v":3})");
  // Adding a source drops the whole cached result, so the file is read again. Merging the new
  // source into the cached value would give v as 2 instead of 3.
  loader.add_source(InlineSource{json(R"({"w":0})")});
  EXPECT_EQ(*loader.load_sync(), json(R"({"v":3,"w":0})"));
}

// Inside the directory a.yaml comes before b.json and plain replacement applies, so l goes from
// [2] to [1] and x from 2 to 1. Accumulation then joins the two sources, [1] and [1], into [1,1];
// accumulating files as well would give [2,1,2,1]. The same directory added twice counts twice.
TEST(ConfigLoader, AccumulateJoinsArraysOfSourcesButNotOfFilesInOneDirectory) {
  TempDir dir;
  dir.write("conf/a.yaml", "x: 2\nl: [2]\n");
  dir.write("conf/b.json", R"({"x":1,"l":[1]})");
  ConfigLoader loader(MergeStrategy::accumulate);
  loader.add_source(DirectorySource{(dir.path() / "conf").string()});
  loader.add_source(DirectorySource{(dir.path() / "conf").string()});
  EXPECT_EQ(*loader.load_sync(), json(R"({"x":1,"l":[1,1]})"));
}

TEST(MergeStrategyText, AcceptsTheFourNamesCaseInsensitivelyAndRefusesOthers) {
  EXPECT_EQ(*merge_strategy_from_text(std::nullopt), MergeStrategy::override_values);
  EXPECT_EQ(*merge_strategy_from_text("Deep_Merge"), MergeStrategy::deep_merge);
  EXPECT_EQ(*merge_strategy_from_text("DEEPMERGE"), MergeStrategy::deep_merge);
  EXPECT_EQ(*merge_strategy_from_text("ACCUMULATE"), MergeStrategy::accumulate);
  // The trailing space is not trimmed, so the name is refused, and the message quotes the
  // lowercased text with its space.
  auto refused = merge_strategy_from_text("FIRST ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Unsupported merge strategy 'first '. Use one of: override, deep_merge, first, accumulate");
}

TEST(DefaultDirectories, ExpandTildeAndKeepOnlyExistingDirectoriesInOrder) {
  TempDir home;
  // HOME ends in a slash and is used as it stands, which is why the expected path below has a
  // double slash.
  test_support::ScopedEnv home_variable("HOME", home.str() + "/");
  std::filesystem::create_directories(home.path() / ".config/ryx/conf");
  std::filesystem::create_directories(home.path() / ".ryx");
  home.write(".ryx/conf", "not a directory");

  ConfigLoader loader;
  loader.with_default_dirs();
  // A second call appends the directories again without removing duplicates, so the expected path
  // appears twice.
  loader.with_default_dirs();
  std::vector<std::string> found;
  for (const auto& source : loader.sources()) {
    // Default directories outside HOME depend on the machine and are left out of the comparison.
    // std::get throws if a source is not a directory, so this also checks the kind of each one.
    if (std::get<DirectorySource>(source).path.starts_with(home.str())) {
      found.push_back(std::get<DirectorySource>(source).path);
    }
  }
  const std::string expected = home.str() + "//.config/ryx/conf";
  EXPECT_EQ(found, (std::vector<std::string>{expected, expected}));
}

}  // namespace
}  // namespace tryx::config
