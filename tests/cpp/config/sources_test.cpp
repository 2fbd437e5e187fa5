// Reading configuration files and directories: formats by name, parse results, error texts, stderr reports.
#include "config/sources.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/home.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::config {
namespace {

using test_support::TempDir;

JsonValue json(std::string_view text) { return JsonValue::parse(text); }

// Matching ignores case and needs the whole extension, so json5 is not json. A trailing slash is
// ignored, while a leading dot as in .toml starts a name rather than an extension, and "a." has an
// empty one.
TEST(FormatFromPath, FollowsTheLastExtensionOfTheName) {
  const std::pair<const char*, std::optional<ConfigFormat>> cases[] = {
      {"conf.TOML", ConfigFormat::toml}, {"a.b.toml", ConfigFormat::toml}, {"CONFIG.YML", ConfigFormat::yaml},
      {"x/c.yaml", ConfigFormat::yaml},  {"c.json", ConfigFormat::json},   {"dir.json/", ConfigFormat::json},
      {".toml", std::nullopt},           {"conf", std::nullopt},           {"config.json5", std::nullopt},
      {"config.conf", std::nullopt},     {"..", std::nullopt},             {"a/..", std::nullopt},
      {"a.", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(format_from_path(path), expected) << path;
}

// Each row sets exactly one of expected and error_start. A null content means the file is not
// created, so the load meets a missing path.
struct FileCase {
  const char* name;
  const char* file;
  const char* content;
  const char* expected;     // the value, when the file loads
  const char* error_start;  // the start of the error's display text, when it does not
  bool reported;            // whether standard error gets a "Failed to ..." line
};

class FileTable : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileTable, LoadsOrFailsWithItsText) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string path = c.content ? dir.write(c.file, c.content) : (dir.path() / c.file).string();
  ::testing::internal::CaptureStderr();
  auto result = load_file(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.expected) {
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(*result, json(c.expected));
  } else {
    ASSERT_FALSE(result.ok());
    // Just the start of the text is checked, since the rest of a parse error is the parser's own
    // wording.
    EXPECT_TRUE(result.error().display().starts_with(c.error_start)) << result.error().display();
    // These two kinds carry nothing but the path after their prefix, so the whole text can be
    // compared.
    if (std::string_view(c.error_start).starts_with("Unsupported") ||
        std::string_view(c.error_start).starts_with("Config file not found")) {
      EXPECT_EQ(result.error().display(), c.error_start + path);
    }
  }
  if (c.reported) {
    // The verb in the report follows the error kind: a load error says "read", the parse errors
    // say "parse".
    const std::string what = std::string_view(c.error_start).starts_with("Load") ? "read" : "parse";
    std::string detail = result.error().display();
    // A read error already names the path, and the report names it itself, so only the part after
    // the path is expected. The search starts beyond the prefix and the path's length, so a ": "
    // inside the path cannot be taken for the separator.
    if (what == "read") detail = detail.substr(detail.find(": ", std::strlen("Load error: Failed to read ") + path.size()) + 2);
    EXPECT_EQ(err, "Failed to " + what + " config file '" + path + "': " + detail + "\n");
  } else {
    // Unsupported names and missing files come back as errors but print nothing.
    EXPECT_EQ(err, "");
  }
}

// Empty input differs by format: TOML gives {}, YAML and JSON give errors. A TOML datetime becomes
// an object with one special key, and a quoted "42" in YAML stays a string. Invalid UTF-8 is
// reported as a failed read, not as a JSON error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileTable,
    ::testing::Values(
        FileCase{"toml_upper_extension", "conf.TOML", "[s]\nk = 1\nf = 1.5\nb = true\na = [\"x\"]\n",
                 R"({"s":{"k":1,"f":1.5,"b":true,"a":["x"]}})", nullptr, false},
        FileCase{"toml_datetime", "t.toml", "t = 1979-05-27T07:32:00Z\n",
                 R"({"t":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})", nullptr, false},
        FileCase{"toml_empty", "e.toml", "", "{}", nullptr, false},
        FileCase{"toml_broken", "b.toml", "a = = 1\n", nullptr, "TOML parse error: ", true},
        FileCase{"yaml_scalars", "y.yaml",
                 "i: 42\nn: -7\nf: 2.5\nb: false\nz: ~\ns: hello\nq: \"42\"\nl: [1, two]\nm: {k: v}\n",
                 R"({"i":42,"n":-7,"f":2.5,"b":false,"z":null,"s":"hello","q":"42","l":[1,"two"],"m":{"k":"v"}})",
                 nullptr, false},
        FileCase{"yaml_empty", "e.yaml", "", nullptr, "YAML parse error: ", true},
        FileCase{"yaml_two_documents", "d.yml", "a: 1\n---\nb: 2\n", nullptr, "YAML parse error: ", true},
        FileCase{"yaml_broken", "b.yaml", "a: [1, 2\n", nullptr, "YAML parse error: ", true},
        FileCase{"json_blank_lines_after", "j.json", "{\"a\": 1}\n\n\n", R"({"a":1})", nullptr, false},
        FileCase{"json_text_after", "j.json", "{\"a\": 1} x", nullptr, "JSON error: ", true},
        FileCase{"json_trailing_comma", "j.json", "{\"a\": 1,}", nullptr, "JSON error: ", true},
        FileCase{"json_empty", "j.json", "", nullptr, "JSON error: ", true},
        FileCase{"invalid_utf8", "u.json", "{\"a\": \"\xff\"}", nullptr,
                 "Load error: Failed to read ", true},
        FileCase{"no_extension", "conf", "{}", nullptr, "Unsupported file format: ", false},
        FileCase{"dot_json_only", ".json", "{}", nullptr, "Unsupported file format: ", false},
        FileCase{"missing", "missing.json", nullptr, nullptr, "Config file not found: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadFile, JsonNestedDeeperThan128LevelsIsAnError) {
  TempDir dir;
  // The limit is inclusive: 128 nested arrays load and 129 do not. Standard error is captured
  // around both loads and its text dropped, since only the outcomes matter here.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_file(dir.write("deep.json", deep)).ok());
  EXPECT_TRUE(load_file(dir.write("ok.json", ok)).ok());
  ::testing::internal::GetCapturedStderr();
}

// "k.k.k" with n components, joined by `separator`.
std::string key_path(std::size_t n, std::string_view separator = ".") {
  std::string text = "k";
  // The parentheses make both appends go to text: first the separator, then the next "k". With "."
  // the i-th dot sits at column 2i, which the expected columns below rely on.
  for (std::size_t i = 1; i < n; ++i) (text += separator) += "k";
  return text;
}

// The root table counts as one level and each key component after the first adds another. A key of
// 128 components therefore just fits, and one of 129 fails at its 128th dot, column 2 * 128 = 256.
// A header opens a table for every component, so 127 is its limit, and an array of tables spends
// one more level on the array.
TEST(ParseToml, NestingPast128LevelsIsRefusedBeforeReading) {
  struct Case {
    std::string name;
    std::string text;
    const char* error;  // nullptr: loads
  };
  // 127 arrays plus the root table make exactly 128 levels; one more bracket is refused at its own
  // position, column 4 + 128 = 132.
  const std::string brackets = std::string(127, '[') + std::string(127, ']');
  // Well over the limit, so a scan that counted dots inside strings would refuse the text.
  const std::string dots(300, '.');
  const Case cases[] = {
      {"dotted key at the limit", key_path(128) + " = 1\n", nullptr},
      {"dotted key past it", key_path(129) + " = 1\n", "recursion limit exceeded at line 1 column 256"},
      {"dots spaced out", "x = 0\n" + key_path(129, " . ") + " = 1\n", "recursion limit exceeded at line 2 column 511"},
      {"header at the limit", "[" + key_path(127) + "]\nk = 1\n", nullptr},
      {"a table under it is one too many", "[" + key_path(127) + "]\nk = {}\n",
       "recursion limit exceeded at line 2 column 5"},
      {"header past it", "[" + key_path(129) + "]\n", "recursion limit exceeded at line 1 column 255"},
      {"array of tables adds a level", "[[" + key_path(127) + "]]\n", "recursion limit exceeded at line 1 column 254"},
      {"header and key add up", "[" + key_path(64) + "]\n" + key_path(64) + " = 1\n" + key_path(65) + " = 1\n",
       "recursion limit exceeded at line 3 column 128"},
      {"arrays", "a = " + brackets + "\n", nullptr},
      {"arrays past it", "a = [" + brackets + "]\n", "recursion limit exceeded at line 1 column 132"},
      {"dotted keys in inline tables", "a = {x." + key_path(125) + " = 1, " + key_path(128) + " = 2}\n",
       "recursion limit exceeded at line 1 column 516"},
      // Dots and brackets in strings, comments and values are no levels; nor are sibling keys.
      {"strings and comments",
       "s = \"" + dots + "[{\\\"\"\n# " + std::string(300, '[') + "\nm = '''\n" + dots + "\n'''\nq = \"\"\"" +
           std::string(300, '{') + "\"\"\"\"\n'" + key_path(200) + "' = 1\n",
       nullptr},
      {"values and siblings",
       "f = 1.5\nd = 1979-05-27T07:32:00.25Z\nt = {" + key_path(100) + " = 1.5, " + key_path(100) + "x = 2.5}\n" +
           key_path(100) + ".y = 1\n",
       nullptr},
  };
  for (const Case& c : cases) {
    auto value = parse_config_text(ConfigFormat::toml, c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // value that loaded.
      EXPECT_TRUE(value.ok()) << c.name << ": " << value.error().display();
      if (!value.ok()) continue;
      // What loads stays within what the JSON reader accepts back.
      EXPECT_TRUE(parse_json(to_json_text(*value)).ok()) << c.name;
    } else {
      EXPECT_FALSE(value.ok()) << c.name;
      // EXPECT does not stop the test, so this skips error() for an unexpected success and lets
      // the remaining cases run.
      if (value.ok()) continue;
      EXPECT_EQ(value.error().display(), std::string("TOML parse error: ") + c.error) << c.name;
    }
  }
}

// Files merge as a.yaml, then b.json, so x ends as 1 and l as [1], while from_a survives because
// nothing later sets it. notes.txt has no known format, sub is not descended into, and d.json is a
// directory despite its name; all three are passed over silently.
TEST(LoadDirectory, MergesFilesInByteOrderAndSkipsBrokenAndForeignOnes) {
  TempDir dir;
  dir.write("b.json", R"({"x":1,"l":[1]})");
  dir.write("a.yaml", "x: 2\nl: [2]\nfrom_a: true\n");
  dir.write("notes.txt", "x = 3");
  dir.write("sub/z.json", R"({"x":9})");
  const std::string broken = dir.write("c.toml", "x = = 4\n");
  dir.write("d.json/inner.json", R"({"x":5})");
  ::testing::internal::CaptureStderr();
  auto result = load_directory(dir.str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, json(R"({"x":1,"l":[1],"from_a":true})"));
  EXPECT_TRUE(err.starts_with("Failed to parse config file '" + dir.str() + "/c.toml': TOML parse error: ")) << err;
  // One line in total: only the broken file is reported, and it does not fail the directory load.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Later names win, so the results reveal the order. "10" sorts before "2", which leaves v as two,
// and uppercase "B" sorts before "a", which leaves w as a. Numeric or case-insensitive sorting
// would give ten or B.
TEST(LoadDirectory, NamesSortByBytes) {
  TempDir dir;
  dir.write("2.yaml", "v: two\n");
  dir.write("10.yaml", "v: ten\n");
  dir.write("B.toml", "w = 'B'\n");
  dir.write("a.toml", "w = 'a'\n");
  EXPECT_EQ(*load_directory(dir.str()), json(R"({"v":"two","w":"a"})"));
}

TEST(LoadDirectory, EmptyGivesAnObjectAndAFileIsAnIoError) {
  TempDir dir;
  EXPECT_EQ(*load_directory(dir.str()), JsonValue::object());
  // A plain file given as a directory fails with the system's own error instead of being loaded as
  // a single source.
  auto result = load_directory(dir.write("plain.json", "{}"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "IO error: Not a directory (os error 20)");
}

// Only "~" alone or followed by a slash is expanded; "~other/x" stays as written. HOME is joined
// without tidying, so "/h/" plus "/.ryx/conf" keeps both slashes.
TEST(HomeDirectory, TildeExpansionUsesHomeAsItStands) {
  test_support::ScopedEnv home_variable("HOME", "/h/");
  EXPECT_EQ(expand_tilde("~/.ryx/conf"), "/h//.ryx/conf");
  EXPECT_EQ(expand_tilde("~"), "/h/");
  EXPECT_EQ(expand_tilde("~other/x"), "~other/x");
  EXPECT_EQ(expand_tilde("./ryx/conf"), "./ryx/conf");
  // An empty HOME falls back to the user database.
  ::setenv("HOME", "", 1);
  // The fallback depends on the machine, so the check only rules out an empty string; having no
  // home directory at all would also pass.
  EXPECT_NE(home_directory(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace tryx::config
