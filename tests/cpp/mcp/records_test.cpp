// The MCP records as read from servers' JSON, with the error texts callers see, and their written forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mcp/records.hpp"

namespace tryx::mcp {
namespace {

// Each row of the read table runs one JSON text through a reader, turns the record back into JSON
// and compares that, or the reader's error text, with the expected literal. The adapters below
// give readers of different record types one common signature, so a single parameterised test can
// drive them all. The later tests call the response parser, the id scan for unreadable replies and
// the message writers directly, and pin exact texts, columns and member orders. The tests share no
// state, so they can run in any order.
struct ReadCase {
  const char* name;
  std::function<Result<JsonValue, std::string>(const JsonValue&)> read;
  const char* input;
  const char* expected;  // the written form, or the error text
  bool ok;
};

// A written form as a JsonValue, whichever form the record writes.
JsonValue value_of(JsonValue value) { return value; }
// Calling value() on the moved object hands over the JSON it holds, so the argument is used up
// here. Overload resolution picks this form or the one above by what to_json returns for the
// record, which lets the adapters ignore the difference.
JsonValue value_of(WrittenJson written) { return std::move(written).value(); }

// Wraps a reader's function pointer so that reading and writing back look like one step. R is
// deduced from the reader's return type, and to_json is then chosen by the type of the record
// inside it.
template <class R>
std::function<Result<JsonValue, std::string>(const JsonValue&)> written(R (*read)(const JsonValue&)) {
  return [read](const JsonValue& value) -> Result<JsonValue, std::string> {
    auto record = read(value);
    // Returning here keeps the reader's text untouched for comparison, and keeps the next line
    // from dereferencing a result that holds no record.
    if (!record) return fail(record.error());
    return value_of(to_json(*record));
  };
}

// The variant for readers that return a vector. Each element is written separately and collected
// in an array, so an empty vector gives an empty array and not null.
template <class T>
std::function<Result<JsonValue, std::string>(const JsonValue&)> written_list(
    Result<std::vector<T>, std::string> (*read)(const JsonValue&)) {
  return [read](const JsonValue& value) -> Result<JsonValue, std::string> {
    auto records = read(value);
    if (!records) return fail(records.error());
    JsonValue out = JsonValue::array();
    for (const auto& record : *records) out.push_back(value_of(to_json(record)));
    return out;
  };
}

// Follows the same steps as `written`, but the writer has a name of its own here and is no
// overload of to_json, so the template can't reach it.
Result<JsonValue, std::string> capabilities(const JsonValue& value) {
  auto read = read_server_capabilities(value);
  if (!read) return fail(read.error());
  return value_of(server_capabilities_to_json(*read));
}

// Builds the output object by hand from the three members. Absent data is written as null, so a
// row's expected text must name "data" even when the input leaves it out.
Result<JsonValue, std::string> rpc_error(const JsonValue& value) {
  auto read = read_json_rpc_error(value);
  if (!read) return fail(read.error());
  return JsonValue{{"code", read->code}, {"message", read->message}, {"data", read->data.value_or(JsonValue())}};
}

class RecordRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RecordRead, ReadsOrFailsWithItsText) {
  const ReadCase& c = GetParam();
  auto input = parse_json(c.input);
  // Stops on a row whose input is not JSON at all. Without this, a typo in the table would be
  // dereferenced below instead of being reported with its text.
  ASSERT_TRUE(input.ok()) << c.input;
  auto out = c.read(*input);
  if (c.ok) {
    ASSERT_TRUE(out.ok()) << out.error();
    // Both sides are compared as parsed values, so spacing in the expected literal does not
    // matter, while a missing member and a null member still differ.
    EXPECT_EQ(*out, parse_json(c.expected).value());
  } else {
    // The assertion must end the test when the read succeeds, since the next line asks for an
    // error that would not exist. The streamed output is evaluated only on that failure, when
    // there is a value to print.
    ASSERT_FALSE(out.ok()) << to_json_text(*out);
    EXPECT_EQ(out.error(), c.expected);
  }
}

// The rows separate absent, null and wrongly typed members. A tool without a description gets an
// empty one, but a null description is refused, while a prompt's null "arguments" is read as
// absent. Records may also come as arrays: ["a"] fills a tool's first member and defaults the
// rest, whereas a prompt argument needs all 3 elements. An error code of 1.5 has the wrong type,
// but 4294967296 is an integer beyond the i32 maximum of 2147483647, so its text says "invalid
// value". Row names become test names and must be unique, using only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordRead,
    testing::Values(
        ReadCase{"tool_without_description", written(read_tool_definition), R"({"name":"a"})",
                 R"({"name":"a","description":"","input_schema":null})", true},
        ReadCase{"tool_camel_case_schema", written(read_tool_definition), R"({"name":"a","inputSchema":{"type":"object"}})",
                 R"({"name":"a","description":"","input_schema":{"type":"object"}})", true},
        ReadCase{"tool_both_schema_names", written(read_tool_definition),
                 R"({"name":"a","inputSchema":{},"input_schema":{}})", "duplicate field `input_schema`", false},
        ReadCase{"tool_null_description", written(read_tool_definition), R"({"name":"a","description":null})",
                 "invalid type: null, expected a string", false},
        ReadCase{"tool_as_array", written(read_tool_definition), R"(["a"])",
                 R"({"name":"a","description":"","input_schema":null})", true},
        ReadCase{"tool_not_a_record", written(read_tool_definition), R"(5)",
                 "invalid type: integer `5`, expected struct ToolDefinition", false},
        ReadCase{"tool_list_null", written_list(read_tool_definitions), R"(null)",
                 "invalid type: null, expected a sequence", false},
        ReadCase{"resource_camel_case_mime", written(read_mcp_resource),
                 R"({"uri":"u","name":"n","mimeType":"text/plain"})",
                 R"({"uri":"u","name":"n","description":"","mime_type":"text/plain"})", true},
        ReadCase{"resource_snake_case_mime", written(read_mcp_resource),
                 R"({"uri":"u","name":"n","mime_type":"text/plain"})",
                 R"({"uri":"u","name":"n","description":"","mime_type":"text/plain"})", true},
        ReadCase{"resource_without_uri", written(read_mcp_resource), R"({"name":"n"})", "missing field `uri`", false},
        ReadCase{"content_text", written(read_resource_content), R"({"uri":"u","text":"t"})",
                 R"({"uri":"u","mime_type":null,"text":"t"})", true},
        ReadCase{"content_blob", written(read_resource_content),
                 R"({"uri":"u","mimeType":"image/png","blob":"AAEC"})",
                 R"({"uri":"u","mime_type":"image/png","text":null,"blob":"AAEC"})", true},
        ReadCase{"read_result_null_contents", written(read_read_resource_result), R"({"contents":null})",
                 "invalid type: null, expected a sequence", false},
        ReadCase{"read_result_no_contents", written(read_read_resource_result), R"({})",
                 "missing field `contents`", false},
        ReadCase{"prompt_argument_without_description", written(read_mcp_prompt_argument), R"({"name":"style"})",
                 R"({"name":"style","description":""})", true},
        ReadCase{"prompt_argument_required_null", written(read_mcp_prompt_argument),
                 R"({"name":"a","description":"d","required":null})", R"({"name":"a","description":"d"})", true},
        ReadCase{"prompt_argument_short_array", written(read_mcp_prompt_argument), R"(["a","d"])",
                 "invalid length 2, expected struct McpPromptArgument with 3 elements", false},
        ReadCase{"prompt_without_arguments", written(read_mcp_prompt), R"({"name":"p","arguments":null})",
                 R"({"name":"p","description":""})", true},
        ReadCase{"capabilities_tools_only", capabilities, R"({"tools":{}})",
                 R"({"tools":{},"resources":null,"prompts":null})", true},
        ReadCase{"capabilities_null", capabilities, R"(null)",
                 "invalid type: null, expected struct ServerCapabilities", false},
        ReadCase{"error_fractional_code", rpc_error, R"({"code":1.5,"message":"m"})",
                 "invalid type: floating point `1.5`, expected i32", false},
        ReadCase{"error_code_too_large", rpc_error, R"({"code":4294967296,"message":"m"})",
                 "invalid value: integer `4294967296`, expected i32", false},
        ReadCase{"error_empty", rpc_error, R"({})", "missing field `code`", false},
        ReadCase{"error_null_data", rpc_error, R"({"code":-1,"message":"m","data":null})",
                 R"({"code":-1,"message":"m","data":null})", true}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(JsonRpcResponse, ReadsRepliesAndTellsServerMessagesApart) {
  // An object without members is still a readable reply: the version falls back to "2.0" and the
  // id to null, so callers have to test the members themselves.
  auto empty = parse_json_rpc_response("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->id.is_null());
  EXPECT_EQ(empty->jsonrpc, "2.0");
  EXPECT_FALSE(empty->result || empty->error || empty->method);

  // The version text is not checked, and a null result or error counts as absent. A reply with
  // both null therefore looks the same as one with neither.
  auto old = parse_json_rpc_response(R"({"jsonrpc":"1.0","id":3,"result":null,"error":null})");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->request_id(), 3u);
  EXPECT_FALSE(old->result || old->error);

  // Ids that are not non-negative integers never match a request.
  for (const char* text : {R"({"id":"3"})", R"({"id":3.0})", R"({"id":-3})", R"({"id":null})"}) {
    // These ids do not make the reply unreadable. Parsing succeeds and only request_id() comes
    // back empty, so 3.0 is not rounded to request 3.
    auto reply = parse_json_rpc_response(text);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_FALSE(reply->request_id()) << text;
  }

  // This message has an id just as a reply does. The filled method is what tells a request of the
  // server from an answer to one of ours.
  auto request = parse_json_rpc_response(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->method, "roots/list");

  // The whole text must be one value, so even a complete object fails when something other than
  // space follows it.
  auto trailing = parse_json_rpc_response("{} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find(" at line 1 column"), std::string::npos) << trailing.error();
  auto bad_error = parse_json_rpc_response(R"({"id":1,"error":{"message":"m"}})");
  ASSERT_FALSE(bad_error.ok());
  // Column 32 is the last brace of the text. The missing member is reported at the end of the
  // whole reply, not at column 31 where the inner error object closes.
  EXPECT_EQ(bad_error.error(), "missing field `code` at line 1 column 32");
}

TEST(JsonRpcResponse, ReadsRepliesNestedAsDeepAsRealSchemas) {
  // The outer object counts as one level, so depth - 1 arrays go inside it: depth 3 gives
  // {"id":1,"result":[[]]}. The depth must be at least 1, because the unsigned subtraction would
  // wrap on 0.
  auto nested = [](std::size_t depth) {
    return R"({"id":1,"result":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto deepest = parse_json_rpc_response(nested(kMaxMessageDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(deepest->request_id(), 1u);
  auto too_deep = parse_json_rpc_response(nested(kMaxMessageDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  // The text before the first bracket is 17 characters long, and the nested text has
  // kMaxMessageDepth opening brackets. The reported column is thus that of the last opening
  // bracket, the first one past the limit.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(kMaxMessageDepth + 17));
}

TEST(UnreadableReply, IdIsReadOnlyFromAWholeReplyObject) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  // The first row holds a lone 0xE9 byte, which is not valid UTF-8, yet its id is found. Ids
  // inside nested values are skipped, and a brace or an escaped quote within a string does not end
  // anything. 18446744073709551615 is the largest 64-bit value, so one more gives no id. Text that
  // is cut off, is followed by a second value or is wrapped in an array also gives none.
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"text\":\"caf\xe9\"}}", 7},
      {R"( {"result":{"id":3,"items":[{"id":4}]},"id" : 12 } )", 12},
      {R"({"result":"}\"id\":9","id":4})", 4},
      {R"({"params":{"method":"x"},"id":5})", 5},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      // A request of the server is nobody's reply, wherever its method stands.
      {R"({"id":7,"method":"sampling/createMessage"})", std::nullopt},
      {R"({"method":"x","id":7})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":7.0})", std::nullopt},
      {R"({"id":7e0})", std::nullopt},
      {R"({"id":-7})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"result":{"id":7}})", std::nullopt},
      {R"({"id":7,"result":[)", std::nullopt},
      {R"({"id":7} {"id":8})", std::nullopt},
      {R"([{"id":7}])", std::nullopt},
      {"server log: id 7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unreadable_reply_id(c.text), c.id) << c.text;
}

TEST(Messages, RequestsAndTheNotificationAreWrittenAsServersExpect) {
  EXPECT_EQ(request_text(1, "tools/list", std::nullopt), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The params are given with "name" first but come out with "arguments" first: members inside
  // params are sorted, while the outer members keep the order version, id, method, params.
  EXPECT_EQ(request_text(7, "tools/call", JsonValue{{"name", "echo"}, {"arguments", {{"x", 1}}}}),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"x":1},"name":"echo"}})");
  // Here the outer members are sorted as well, which puts "id" before "jsonrpc".
  EXPECT_EQ(sorted_request_text(2, "ping", std::nullopt), R"({"id":2,"jsonrpc":"2.0","method":"ping"})");
  // Params read from text go compact with their numbers as written, in either order of members.
  const WrittenJson written(JsonValue::object(), R"({"arguments": {"n": 123456789012345678901234567890, "f": 1e400}})");
  // The value half of `written` is an empty object, so these members can only come from its text.
  // Neither number would survive a double: 1e400 is out of range and the 30-digit integer would
  // lose digits. The spaces go and "f" moves before "n".
  EXPECT_EQ(request_text(3, "tools/call", written),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"f":1e400,"n":123456789012345678901234567890}}})");
  EXPECT_EQ(sorted_request_text(3, "tools/call", written),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"f":1e400,"n":123456789012345678901234567890}}})");
  // A null "params" makes servers refuse the notification.
  EXPECT_EQ(to_json_text(notification_json("notifications/initialized", std::nullopt)),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The refusal carries the id of the server's own request, here 4, so that the server can match
  // it.
  EXPECT_EQ(to_json_text(method_not_found_json(JsonValue(4))),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace tryx::mcp
