// The check of a "tools/call" result for a tool-level error, and the display texts of the MCP errors.
#include <gtest/gtest.h>

#include <string>

#include "mcp/client.hpp"

namespace tryx::mcp {
namespace {

// Each row passes one tool-call result through check_tool_call_error and expects either the same
// JSON back or an error with a given display text. A null `error` in the row selects the first
// outcome. A separate test then pins the display text of the other error kinds, which are built
// directly through their factories.
struct ResultCase {
  const char* name;
  const char* result;
  const char* error;  // nullptr: the result comes back unchanged
};

class ToolCallResult : public testing::TestWithParam<ResultCase> {};

TEST_P(ToolCallResult, PassesResultsOrTakesTheToolsErrorText) {
  const ResultCase& c = GetParam();
  JsonValue result = parse_json(c.result).value();
  auto checked = check_tool_call_error(result);
  if (c.error == nullptr) {
    ASSERT_TRUE(checked.ok()) << checked.error().display();
    // The input is still held in `result`, so this proves that the check passes the JSON on
    // without dropping or rewriting members.
    EXPECT_EQ(checked->value(), result);
  } else {
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().display(), c.error);
  }
}

// Only the boolean true marks an error; the string "true" and the number 1 pass through. The
// message is the first text item of the content, so the image is skipped and "boom" is taken. An
// empty text still counts as found and leaves the bare prefix. Without a text item the "error"
// member is used if it is a string; 5 is not, so the fixed sentence appears.
INSTANTIATE_TEST_SUITE_P(
    Results, ToolCallResult,
    testing::Values(
        ResultCase{"no_flag", R"({"content":[{"type":"text","text":"ok"}]})", nullptr},
        ResultCase{"flag_false", R"({"content":[],"isError":false})", nullptr},
        ResultCase{"flag_text_true", R"({"isError":"true"})", nullptr},
        ResultCase{"flag_one", R"({"isError":1})", nullptr},
        ResultCase{"not_an_object", R"(["a"])", nullptr},
        ResultCase{"first_text_item", R"({"isError":true,"content":[{"type":"image"},{"type":"text","text":"boom"}]})",
                   "Protocol error: boom"},
        ResultCase{"empty_text", R"({"isError":true,"content":[{"type":"text","text":""}]})", "Protocol error: "},
        ResultCase{"error_member", R"({"isError":true,"content":{},"error":"bad"})", "Protocol error: bad"},
        ResultCase{"nothing_to_tell", R"({"isError":true,"error":5})",
                   "Protocol error: MCP tool call returned isError=true"}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(McpErrorText, EachKindHasItsPrefix) {
  // Prefixes stack: the inner transport error contributes "IO error: x" and the outer kind puts
  // its own prefix before it.
  EXPECT_EQ(McpError::transport(TransportError::io("x")).display(), "Transport error: IO error: x");
  EXPECT_EQ(McpError::transport(TransportError::no_stdin()).display(), "Transport error: No stdin");
  EXPECT_EQ(McpError::http_transport("HTTP error: y").display(), "HTTP transport error: HTTP error: y");
  EXPECT_EQ(McpError::server(-32601, "Method not found").display(), "Server error: -32601 Method not found");
  EXPECT_EQ(McpError::not_initialized().display(), "Not initialized");
  EXPECT_EQ(McpError::initialization_failed("Already initialized").display(),
            "Initialization failed: Already initialized");
}

}  // namespace
}  // namespace tryx::mcp
