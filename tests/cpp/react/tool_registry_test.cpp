// Tool registry: duplicate names, copy-on-write, lookup by name and suffix, the schema check, and the adapters.
#include "react/tool_registry.hpp"

#include <atomic>

#include <ostream>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tryx::react {
namespace {

// A synchronous tool that echoes its arguments and counts how often its schema was asked for.
class EchoTool final : public Tool {
 public:
  // The default schema is an empty object, which accepts any argument object, so tests that are
  // not about the check can leave it out.
  EchoTool(std::string name, JsonValue schema = JsonValue::object()) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "echo " + name_; }
  // The "sync" key, against "async" in AsyncEcho, lets a test tell from the result which kind of
  // tool ran and under which registered name.
  ToolResult execute(const JsonValue& args) const override { return JsonValue{{"sync", name_}, {"args", args}}; }
  JsonValue parameters() const override {
    ++schema_asks;
    return schema_;
  }
  // Mutable because parameters() is const, yet has to count its calls; the count shows whether the
  // registry used its cache.
  mutable std::atomic<int> schema_asks{0};

 private:
  std::string name_;
  JsonValue schema_;
};

// The asynchronous counterpart of EchoTool. Its category and streaming answers are deliberately
// distinctive, so that the adapter test can see that the adapter reports its own values and not
// these.
class AsyncEcho final : public AsyncTool {
 public:
  explicit AsyncEcho(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "async " + name_; }
  std::string category() const override { return "custom"; }
  bool supports_streaming() const override { return true; }
  // The arguments are taken by reference and the body starts only when awaited, so the caller must
  // keep them alive until the coroutine has finished.
  asio::awaitable<ToolResult> execute(const JsonValue& args) const override {
    co_return JsonValue{{"async", name_}, {"args", args}};
  }

 private:
  std::string name_;
};

// Returns the error it was built with, so a test can compare what goes into an adapter with what
// comes out.
class FailingTool final : public Tool {
 public:
  explicit FailingTool(ToolError error) : error_(std::move(error)) {}
  std::string_view name() const override { return "failing"; }
  std::string description() const override { return "fails"; }
  ToolResult execute(const JsonValue&) const override { return fail(error_); }

 private:
  ToolError error_;
};

TEST(ToolRegistry, DuplicatesAreRefusedWithinEachMapOnly) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.insert(std::make_shared<EchoTool>("t")));
  auto dup = registry.insert(std::make_shared<EchoTool>("t"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Tool execution failed: duplicate tool: t");
  // The name is already taken by a synchronous tool, yet this succeeds: the two kinds live in
  // separate maps and each refuses only its own duplicates.
  ASSERT_TRUE(registry.insert_async(std::make_shared<AsyncEcho>("t")));
  EXPECT_EQ(registry.insert_async(std::make_shared<AsyncEcho>("t")).error().text(), "duplicate async tool: t");

  // Both kinds registered under one name: the blocking execution runs the asynchronous one.
  auto result = execute_tool_blocking(registry, "t", JsonValue::object());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value()["async"], "t");
}

TEST(ToolRegistry, BlockingExecutionFindsAsyncToolsBySuffixButSyncToolsOnlyExactly) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.insert_async(std::make_shared<AsyncEcho>("mcp/search")));
  ASSERT_TRUE(registry.insert(std::make_shared<EchoTool>("ns/lookup")));

  // The short name matches the end of "mcp/search", and the tool answers under its full registered
  // name.
  auto found = execute_tool_blocking(registry, "search", JsonValue{{"q", 1}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value()["async"], "mcp/search");
  EXPECT_EQ(found->value()["args"]["q"], 1);
  // An empty name is a suffix of every name, so it finds the one asynchronous tool registered
  // here.
  EXPECT_EQ(execute_tool_blocking(registry, "", JsonValue::object())->value().at("async"), "mcp/search");

  // "ns/lookup" ends in the requested name too, but it is a synchronous tool and those need the
  // exact name.
  auto missing = execute_tool_blocking(registry, "lookup", JsonValue::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Tool not found: lookup");
}

TEST(ToolRegistry, CopyOnWriteLeavesOtherHoldersAndStartsAnEmptySchemaCache) {
  auto tool = std::make_shared<EchoTool>("a", JsonValue{{"type", "object"}});
  auto handle = std::make_shared<ToolRegistry>();
  ASSERT_TRUE(ToolRegistry::make_mut(handle).insert(tool));
  // Inserting reads the schema once, before any execution.
  EXPECT_EQ(tool->schema_asks, 1);

  auto shared = handle;  // a per-call copy holds it too
  // Two handles now hold the registry, so make_mut points this one at a copy before the insert;
  // the other keeps the registry with only "a" in it.
  ASSERT_TRUE(ToolRegistry::make_mut(handle).insert(std::make_shared<EchoTool>("b")));
  EXPECT_NE(handle, shared);
  EXPECT_EQ(shared->sync_tools().size(), 1u);
  EXPECT_EQ(handle->sync_tools().size(), 2u);
  EXPECT_EQ(handle->sync_tools().at("a"), tool);  // the same tool object, not a copy

  // The tool came along with the copy but its cached schema did not, so the first execution has to
  // ask for it again.
  EXPECT_FALSE(handle->has_cached_schema("a"));
  ASSERT_TRUE(execute_tool_blocking(*handle, "a", JsonValue::object()));
  ASSERT_TRUE(execute_tool_blocking(*handle, "a", JsonValue::object()));
  EXPECT_EQ(tool->schema_asks, 2);  // asked again once after the copy, then cached
}

// One row of the schema table; error is compared with the full display text, including the
// "Invalid input: " prefix.
struct SchemaCase {
  const char* name;
  JsonValue schema;
  JsonValue args;
  std::string error;  // empty: accepted
};

// Prints the row's name on failure in place of the raw bytes of the struct; it is found through
// the namespace of SchemaCase.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

class SchemaCheck : public ::testing::TestWithParam<SchemaCase> {};

// Each row gets a fresh registry with one tool carrying the row's schema, so no cached schema can
// pass from one row to the next.
TEST_P(SchemaCheck, ThroughTheBlockingExecution) {
  const auto& c = GetParam();
  ToolRegistry registry;
  ASSERT_TRUE(registry.insert(std::make_shared<EchoTool>("t", c.schema)));
  auto result = execute_tool_blocking(registry, "t", c.args);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error().display();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
}

JsonValue typed(const char* type) { return JsonValue{{"type", type}}; }
// Sets the type to object as well, so that the properties are checked as those of an object.
JsonValue props(JsonValue properties) { return JsonValue{{"type", "object"}, {"properties", std::move(properties)}}; }

// Numeric types are lenient: "integer" takes 3.5 and the text "3.5", and "number" takes "-INF",
// but a leading space is refused. Required names are checked in listed order: with ["z", 5] and no
// fields the missing z is reported before the invalid 5 is reached. Properties go in key order, so
// a fails before b although b is declared first. The last argument names the rows; GoogleTest
// needs these names unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, SchemaCheck,
    ::testing::Values(
        SchemaCase{"ArrayArgs", JsonValue::object(), JsonValue::array(), "Invalid input: args must be an object"},
        SchemaCase{"EmptySchema", JsonValue::object(), JsonValue{{"x", 1}}, ""},
        SchemaCase{"MissingRequired", JsonValue{{"required", {"a", "b"}}}, JsonValue{{"a", 1}},
                   "Invalid input: missing required field: b"},
        SchemaCase{"RequiredNotText", JsonValue{{"required", {"a", 5}}}, JsonValue{{"a", 1}},
                   "Invalid input: invalid required field name"},
        SchemaCase{"EarlierMissingWins", JsonValue{{"required", {"z", 5}}}, JsonValue::object(),
                   "Invalid input: missing required field: z"},
        SchemaCase{"IntegerTakesFraction", props({{"n", typed("integer")}}), JsonValue{{"n", 3.5}}, ""},
        SchemaCase{"IntegerTakesNumericText", props({{"n", typed("integer")}}), JsonValue{{"n", "3.5"}}, ""},
        SchemaCase{"NumberTakesInfinityText", props({{"n", typed("number")}}), JsonValue{{"n", "-INF"}}, ""},
        SchemaCase{"IntegerRejectsLetters", props({{"n", typed("integer")}}), JsonValue{{"n", "abc"}},
                   "Invalid input: field 'n' expected type integer, got string"},
        SchemaCase{"NumberRejectsSpaces", props({{"n", typed("number")}}), JsonValue{{"n", " 1"}},
                   "Invalid input: field 'n' expected type number, got string"},
        SchemaCase{"StringRejectsNull", props({{"s", typed("string")}}), JsonValue{{"s", nullptr}},
                   "Invalid input: field 's' expected type string, got null"},
        SchemaCase{"ArrayItems", props({{"xs", JsonValue{{"type", "array"}, {"items", typed("string")}}}}),
                   JsonValue{{"xs", {"a", 1}}}, "Invalid input: field 'xs[1]' expected type string, got number"},
        SchemaCase{"NestedObject",
                   props({{"o", JsonValue{{"type", "object"}, {"required", {"inner"}}}}}),
                   JsonValue{{"o", JsonValue::object()}}, "Invalid input: missing required field: inner"},
        SchemaCase{"PropertiesInKeyOrder", props({{"b", typed("string")}, {"a", typed("boolean")}}),
                   JsonValue{{"a", 1}, {"b", 2}}, "Invalid input: field 'a' expected type boolean, got number"},
        SchemaCase{"UnknownTypeAcceptsAnything", props({{"x", typed("date")}}), JsonValue{{"x", 1}}, ""},
        SchemaCase{"NonObjectTypeSkipsTheCheck", typed("string"), JsonValue::array(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolAdapters, FlattenFailuresAndPassValuesThrough) {
  SyncToolAdapter not_found(std::make_shared<FailingTool>(ToolError::not_found("x")));
  // The adapter turns the tool's error into its display text and wraps that as a failed error, so
  // the NotFound kind survives only as words.
  EXPECT_EQ(not_found.execute(JsonValue::object()).error(), ToolError::failed("Tool not found: x"));
  SyncToolAdapter failed(std::make_shared<FailingTool>(ToolError::failed("d")));
  // A failed error is wrapped in the same way, which is why the prefix appears twice.
  EXPECT_EQ(failed.execute(JsonValue::object()).error().display(),
            "Tool execution failed: Tool execution failed: d");
  EXPECT_EQ(failed.category(), "builtin");

  AsyncToolAdapter async(std::make_shared<AsyncEcho>("a"));
  // The wrapped tool says "custom" and claims streaming; the adapter answers "async" and false for
  // itself.
  EXPECT_EQ(async.category(), "async");
  EXPECT_FALSE(async.supports_streaming());
  // The temporary argument lives until the end of this full expression, and run_awaitable finishes
  // the coroutine within it, so the reference stays valid.
  auto result = tryx::testing::run_awaitable(async.execute(JsonValue(nullptr)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value()["args"], nullptr);
  auto streamed = tryx::testing::run_awaitable(async.execute_stream());
  EXPECT_EQ(streamed.error().display(), "Tool execution failed: Streaming not supported");

  // EchoTool overrides neither category nor is_skill_tool, so these are the defaults of the Tool
  // base class.
  EchoTool plain("p");
  EXPECT_EQ(plain.category(), "builtin");
  EXPECT_FALSE(plain.is_skill_tool());
  auto definition = plain.definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.description, "echo p");
}

TEST(ToolErrors, TextsAndDebugForms) {
  EXPECT_EQ(ToolError::not_found("weather").debug(), "NotFound(\"weather\")");
  // The debug form puts the text in quotes and escapes a quote inside it, whereas display adds the
  // text after a prefix as it is.
  EXPECT_EQ(ReactError::tool_error("a\"b").debug(), "ToolError(\"a\\\"b\")");
  EXPECT_EQ(ReactError::llm(llm::LlmError::timeout()).display(), "LLM error: Request timed out");
  EXPECT_EQ(ReactError::resilience(ResilienceError::circuit_open()).display(),
            "Resilience error: Circuit breaker is open");
  EXPECT_EQ(ReactError::hook_abort("before_llm_call aborted").display(), "Hook abort: before_llm_call aborted");
  // The conversion keeps the kinds apart: a timeout becomes a failed error, a schema mismatch an
  // invalid input with its message unchanged.
  EXPECT_EQ(ToolExecError::timeout().to_tool_error(), ToolError::failed("timeout"));
  EXPECT_EQ(ToolExecError::schema_mismatch("m").to_tool_error(), ToolError::invalid_input("m"));
}

}  // namespace
}  // namespace tryx::react
