// The agent RPC wire format: the exact text written, what the readers accept and how they refuse, the
// method names, and the client's reading of a response's result.
#include <cmath>

#include <gtest/gtest.h>

#include "rpc/records.hpp"
#include "rpc/transport.hpp"

namespace tryx::rpc {
namespace {

// The brace list fills the record in field order: method, task, tool_name, args. An absent field
// is written as null instead of being left out, so the text has the same four keys whatever the
// request is. The comparison is on exact text, so a change of key order or spacing fails here.
TEST(RpcRecords, RequestTextHasEveryKeyInFieldOrder) {
  EXPECT_EQ(write_request({"tool/list", std::nullopt, std::nullopt, std::nullopt}),
            R"({"method":"tool/list","task":null,"tool_name":null,"args":null})");
  // Members inside args come out sorted by name, whatever order they were built in: b then a goes
  // in, a then b comes out. Only the record's own keys keep field order.
  EXPECT_EQ(write_request({"tool/call", std::nullopt, "add", JsonValue{{"b", 2}, {"a", JsonValue::array()}}}),
            R"({"method":"tool/call","task":null,"tool_name":"add","args":{"a":[],"b":2}})");
}

// A response follows the same rule with ok, result and error: the side that does not apply is
// null, so a failure carries a null result and a success a null error.
TEST(RpcRecords, ResponseTextHasEveryKeyInFieldOrder) {
  EXPECT_EQ(write_response(AgentRpcResponse::failure("boom")), R"({"ok":false,"result":null,"error":"boom"})");
  EXPECT_EQ(write_response(AgentRpcResponse::success(JsonValue{{"text", "hi"}})),
            R"({"ok":true,"result":{"text":"hi"},"error":null})");
}

TEST(RpcRecords, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  const std::string task = std::string("q\"b\\ \b\t\n\f\r") + '\x01' + '\x1f' + "\x7f \xc3\xa9 \xe2\x80\x94";
  EXPECT_EQ(write_request({"llm/run", task, std::nullopt, std::nullopt}),
            "{\"method\":\"llm/run\",\"task\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9 \xe2\x80\x94\","
            "\"tool_name\":null,\"args\":null}");
}

TEST(RpcRecords, RequestReadsBackAsWritten) {
  AgentRpcRequest request{"tool/call", "a task", "add", JsonValue{{"x", JsonValue::array({1, -2, 2.5, nullptr})}}};
  auto read = read_request(write_request(request));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->method, request.method);
  EXPECT_EQ(read->task, request.task);
  EXPECT_EQ(read->tool_name, request.tool_name);
  ASSERT_TRUE(read->args);
  // The arguments are compared as parsed values, not as text, so this round trip says nothing
  // about how the numbers are spelled.
  EXPECT_EQ(read->args->value(), request.args->value());
}

// A request's arguments reach the tool with their numbers as the caller wrote them (integers beyond 64 bits, a
// float's digits, one beyond a double's range), object form or array form, and go out again the same way; the
// other fields are read as ever (a field twice is refused after such a number too).
TEST(RpcRecords, RequestArgumentsKeepTheirNumbersAsWritten) {
  // The members are already sorted and the text has no spaces, so it can be compared directly with
  // what the writer produces. -9223372036854775809 is one below the smallest signed 64-bit
  // integer, and 1e400 is past the largest double, which is about 1.8e308.
  const std::string args =
      R"({"f":0.1000000000000000000001,"m":[-9223372036854775809,1e400],"n":123456789012345678901234567890})";
  // The object form leaves out task and puts a space before the arguments; the array form has to
  // give task as null to keep its place. Both must yield the same argument text, without that
  // space.
  for (const std::string& text : {R"({"method":"tool/call","tool_name":"t","args": )" + args + "}",
                                  R"(["tool/call",null,"t",)" + args + "]"}) {
    auto read = read_request(text);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(read->args);
    EXPECT_EQ(read->args->json_text(), args) << text;
    // The parsed view holds 1e400 as a double, which overflows to infinity. Code that needs the
    // number as written has to take json_text() instead of value().
    EXPECT_TRUE(std::isinf(read->args->value()["m"][1].get<double>()));
    // Whichever form was read, the object form is written, with the absent task spelled out as
    // null.
    EXPECT_EQ(write_request(*read), R"({"method":"tool/call","task":null,"tool_name":"t","args":)" + args + "}");
  }
  auto twice = read_request(R"({"method":"tool/call","args":{"n":1e400},"method":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `method`");
}

// A record is read through one reader, as deep as the shared JSON reader reads: a field given twice is found at
// the deepest nesting a record may have, and a record nested deeper is refused with the position.
TEST(RpcRecords, DeepRecordsAreReadOneWay) {
  const std::string start = R"({"method":"m","args":)";
  // Builds a record whose args are `levels` nested empty arrays. The record's own brace is one
  // level more, so kMaxJsonDepth - 1 arrays make a text exactly kMaxJsonDepth deep. `after` lands
  // behind the arrays but still inside the record.
  auto request = [&start](std::size_t levels, const char* after) {
    return start + std::string(levels, '[') + std::string(levels, ']') + after + "}";
  };
  auto deepest = read_request(request(kMaxJsonDepth - 1, ""));
  ASSERT_TRUE(deepest) << deepest.error().display();
  EXPECT_EQ(deepest->args->json_text(), std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'));

  // The second method comes after the deepest permitted nesting, so it is found only if the reader
  // still tracks the record's fields once it is back at the top level.
  auto twice = read_request(request(kMaxJsonDepth - 1, R"(,"method":"n")"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `method`");

  auto too_deep = read_request(request(kMaxJsonDepth, ""));
  ASSERT_FALSE(too_deep);
  // Columns count from 1, and start is 21 characters long, so the refusal points at column 21 +
  // kMaxJsonDepth: the last opening bracket, the first one that goes over the limit.
  EXPECT_EQ(too_deep.error().display(),
            "recursion limit exceeded at line 1 column " + std::to_string(start.size() + kMaxJsonDepth));
}

struct ReadCase {
  // Also used as the suffix of the generated test's name, so it must be unique in the list and
  // hold only letters, digits and underscores.
  const char* name;
  const char* text;
  const char* method;       // expected method, or nullptr when the text is refused
  const char* error_start;  // the start of the refusal
};

class RequestReading : public ::testing::TestWithParam<ReadCase> {};

// A null method in the case means that a refusal is expected. Every refusal must also give a line
// and a column, whatever its wording.
TEST_P(RequestReading, AcceptsOrRefuses) {
  const ReadCase& c = GetParam();
  auto read = read_request(c.text);
  if (c.method != nullptr) {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->method, c.method);
    return;
  }
  ASSERT_FALSE(read);
  const std::string text = read.error().display();
  // rfind with position 0 tests for a prefix. An empty error_start matches any text, so the
  // not_json and empty cases check only that a position is reported.
  EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
  EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  EXPECT_NE(text.find(" column "), std::string::npos) << text;
}

// The array form must have exactly four elements: one gives "invalid length 1", five gives
// "invalid length 5". The object form skips unknown keys with all they hold, so the method inside
// extra counts neither as a duplicate nor as the record's method.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReading,
    ::testing::Values(ReadCase{"only_method", R"({"method":"llm/run"})", "llm/run", nullptr},
                      ReadCase{"other_keys_skipped", R"( {"id":7,"method":"x","extra":{"method":1}} )", "x", nullptr},
                      ReadCase{"array_form", R"(["tool/call","t","n",{"a":1}])", "tool/call", nullptr},
                      ReadCase{"array_with_nulls", R"(["tool/list",null,null,null])", "tool/list", nullptr},
                      ReadCase{"missing_method", R"({"task":"t"})", nullptr, "missing field `method`"},
                      ReadCase{"duplicate_task", R"({"method":"m","task":"a","task":"b"})", nullptr,
                               "duplicate field `task`"},
                      ReadCase{"short_array", R"(["llm/run"])", nullptr, "invalid length 1"},
                      ReadCase{"long_array", R"(["a",null,null,null,5])", nullptr, "invalid length 5"},
                      ReadCase{"trailing_value", R"({"method":"m"} {"method":"n"})", nullptr, "trailing characters"},
                      ReadCase{"method_not_text", R"({"method":5})", nullptr, "invalid type: number"},
                      ReadCase{"task_not_text", R"({"method":"m","task":[1]})", nullptr, "invalid type: sequence"},
                      ReadCase{"not_a_record", "42", nullptr, "invalid type: number"},
                      ReadCase{"not_json", "{method", nullptr, ""},
                      ReadCase{"empty", "", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// This is the counterpart of the writer's rule: fields written as null because they were absent
// read back as absent, not as a present null value.
TEST(RpcRecords, NullMeansAbsentWhenRead) {
  auto read = read_request(R"({"method":"tool/call","task":null,"tool_name":null,"args":null})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->task);
  EXPECT_FALSE(read->tool_name);
  EXPECT_FALSE(read->args);
}

TEST(RpcRecords, MethodNames) {
  EXPECT_EQ(method_of("llm/run"), Method::llm_run);
  EXPECT_EQ(method_of("llm_run"), Method::llm_run);
  EXPECT_EQ(method_of("stream_run"), Method::stream_run);
  EXPECT_EQ(method_of("tool/list"), Method::tool_list);
  EXPECT_EQ(method_of("tool/call"), Method::tool_call);
  // Names match exactly: case counts, a trailing space is not trimmed, and the underscore spelling
  // is taken for the runs but not for the tool methods.
  for (const char* other : {"LLM/RUN", "tool_list", "tool_call", "", "llm/run "})
    EXPECT_EQ(method_of(other), Method::unsupported) << other;
}

struct ResultCase {
  const char* name;
  const char* reply;
  const char* value;  // expected result as JSON text, or nullptr when it fails
  const char* error;  // expected failure text (start)
};

class ResponseResult : public ::testing::TestWithParam<ResultCase> {};

// Follows a reply along the client's path: decode_rpc_response parses the record, then result_of
// turns it into the tool's result or error.
TEST_P(ResponseResult, ValueOrFailure) {
  const ResultCase& c = GetParam();
  auto response = decode_rpc_response(c.reply);
  // A reply that cannot be decoded is folded into the same Result type as a failure the remote
  // side reported, so both kinds are checked by the branch below, and both must be of kind Failed.
  Result<WrittenJson, react::ToolError> result =
      response ? result_of(std::move(response).value()) : Result<WrittenJson, react::ToolError>(fail(response.error()));
  if (c.value != nullptr) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->json_text(), c.value);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), react::ToolError::Kind::Failed);
    EXPECT_EQ(result.error().text().rfind(c.error, 0), 0u) << result.error().text();
  }
}

// ok alone decides the outcome: an error text next to ok true is ignored, and so is a result next
// to ok false. A missing result becomes null, and a missing or null error becomes "remote error".
// Members of the result are sorted, but numbers such as 1e400 and -0.0 keep their spelling.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseResult,
    ::testing::Values(ResultCase{"ok_alone", R"({"ok":true})", "null", nullptr},
                      ResultCase{"error_ignored_on_success", R"({"ok":true,"result":5,"error":"x"})", "5", nullptr},
                      ResultCase{"no_error_text", R"({"ok":false})", nullptr, "remote error"},
                      ResultCase{"null_error", R"({"ok":false,"error":null,"result":1})", nullptr, "remote error"},
                      ResultCase{"error_text", R"({"ok":false,"error":"boom"})", nullptr, "boom"},
                      ResultCase{"array_form", R"([true,{"text":"a"},null])", R"({"text":"a"})", nullptr},
                      ResultCase{"numbers_as_written",
                                 R"({"ok":true,"result":{"n":123456789012345678901234567890,"f":[1e400,-0.0]},"error":null})",
                                 R"({"f":[1e400,-0.0],"n":123456789012345678901234567890})", nullptr},
                      ResultCase{"ok_not_boolean", R"({"ok":"yes"})", nullptr, "invalid response JSON: invalid type"},
                      ResultCase{"not_json", "<html>", nullptr, "invalid response JSON: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcRecords, StreamEventsListTheirMembersSorted) {
  EXPECT_EQ(to_json_text(text_event("a")), R"({"event":{"text":"a","type":"text"}})");
  EXPECT_EQ(to_json_text(done_event("ab")), R"({"event":{"text":"ab","type":"done"}})");
  EXPECT_EQ(tool_call_event("add", JsonValue{{"a", 1}}, std::nullopt).json_text(),
            R"({"event":{"args":{"a":1},"id":null,"name":"add","type":"tool_call"}})");
  // The value given is an empty object while the text has a member, and the output follows the
  // text, with its space dropped. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer can hold.
  EXPECT_EQ(tool_call_event("add", WrittenJson(JsonValue::object(), R"({"a": 18446744073709551616})"), "c1").json_text(),
            R"({"event":{"args":{"a":18446744073709551616},"id":"c1","name":"add","type":"tool_call"}})");
  EXPECT_EQ(tool_list_entry("add", "Adds", JsonValue::object()).json_text(),
            R"({"description":"Adds","name":"add","parameters":{}})");
  const WrittenJson schema(JsonValue::object(), R"({"type": "object", "maximum": 18446744073709551616})");
  // Entries stay in the order given, big before add, although the members within each are sorted.
  // A default-made schema is written as null, not as an empty object.
  EXPECT_EQ(tool_list_result({tool_list_entry("big", "Big", schema), tool_list_entry("add", "Adds", {})}).json_text(),
            R"({"tools":[{"description":"Big","name":"big","parameters":{"maximum":18446744073709551616,)"
            R"("type":"object"}},{"description":"Adds","name":"add","parameters":null}]})");
}

TEST(RpcTimeout, DerivedFromTheRunLimitsWithAFloor) {
  agent::AgentConfig settings;
  // The default limits give 660 seconds, written as 10 * 60 + 60.
  EXPECT_EQ(call_timeout_for(settings), std::chrono::seconds(10 * 60 + 60));
  // With both limits at 1 the derived time falls below the floor, so the floor is returned.
  settings.max_steps = 1;
  settings.timeout_secs = 1;
  EXPECT_EQ(call_timeout_for(settings), kMinimumCallTimeout);
  // Multiplied in 64 bits, these two limits would wrap around to 1. The result must stay very long
  // instead of collapsing to a tiny or negative time-out.
  settings.max_steps = ~0ULL;
  settings.timeout_secs = ~0ULL;
  EXPECT_GT(call_timeout_for(settings), std::chrono::hours(24));
}

}  // namespace
}  // namespace tryx::rpc
