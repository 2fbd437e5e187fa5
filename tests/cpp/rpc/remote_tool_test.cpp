// How a remote agent tool reads the model's arguments: the method it chooses, the request it sends, the
// refusals before anything is sent; the schema that names those arguments to the model; and the endpoint of a
// tool served under a server endpoint.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/written_json_read.hpp"
#include "rpc/remote_tool.hpp"

namespace tryx::rpc {
namespace {

struct SelectionCase {
  const char* name;
  // JSON text as the model would send it. It must parse, because the test dereferences the reading
  // without checking it.
  const char* args;
  const char* request;  // the request written, or nullptr when refused
  const char* error;
};

class MethodSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(MethodSelection, RequestOrRefusal) {
  const SelectionCase& c = GetParam();
  auto request = remote_request_for(*read_written_json(c.args));
  if (c.request != nullptr) {
    ASSERT_TRUE(request) << request.error().display();
    // Comparing the written text checks all four fields at once, including that those the chosen
    // method does not use are null.
    EXPECT_EQ(write_request(*request), c.request);
  } else {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().display(), std::string("Tool execution failed: ") + c.error);
  }
}

// A method given as text decides alone, and an unknown one is refused. Without it, tool_name is
// looked at before task, and with neither the request is a listing. A member that is present but
// not text is refused instead of being passed over, except method, which is then ignored.
// Underscore spellings of the runs go out with a slash. For a call, absent args become an empty
// object, while a null is sent as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodSelection,
    ::testing::Values(
        SelectionCase{"empty_object_lists", "{}", R"({"method":"tool/list","task":null,"tool_name":null,"args":null})",
                      nullptr},
        SelectionCase{"not_an_object_lists", R"("hello")",
                      R"({"method":"tool/list","task":null,"tool_name":null,"args":null})", nullptr},
        SelectionCase{"array_lists", "[1]", R"({"method":"tool/list","task":null,"tool_name":null,"args":null})",
                      nullptr},
        SelectionCase{"task_runs", R"({"task":"t","extra":1})",
                      R"({"method":"llm/run","task":"t","tool_name":null,"args":null})", nullptr},
        SelectionCase{"task_not_text", R"({"task":42})", nullptr,
                      "missing 'task': 'task' must be text (a JSON string), not a JSON number"},
        SelectionCase{"task_null", R"({"method":"llm/run","task":null})", nullptr, "missing 'task'"},
        SelectionCase{"tool_name_wins_over_task", R"({"task":"t","tool_name":"add","args":{"a":1}})",
                      R"({"method":"tool/call","task":null,"tool_name":"add","args":{"a":1}})", nullptr},
        // The tool's arguments go with their numbers as the model wrote them: beyond 64 bits or a double's range,
        // a float's digits.
        SelectionCase{"call_args_as_written",
                      R"({"tool_name":"add","args":{"z": 123456789012345678901234567890,)"
                      R"( "a":[1e400, 0.10000000000000000001]}})",
                      R"({"method":"tool/call","task":null,"tool_name":"add",)"
                      R"("args":{"a":[1e400,0.10000000000000000001],"z":123456789012345678901234567890}})",
                      nullptr},
        SelectionCase{"call_without_args", R"({"tool_name":"add"})",
                      R"({"method":"tool/call","task":null,"tool_name":"add","args":{}})", nullptr},
        SelectionCase{"call_with_null_args", R"({"tool_name":"add","args":null})",
                      R"({"method":"tool/call","task":null,"tool_name":"add","args":null})", nullptr},
        SelectionCase{"tool_name_not_text", R"({"tool_name":["add"]})", nullptr,
                      "missing 'tool_name': 'tool_name' must be text (a JSON string), not a JSON array"},
        SelectionCase{"underscore_run", R"({"method":"llm_run","task":"t"})",
                      R"({"method":"llm/run","task":"t","tool_name":null,"args":null})", nullptr},
        SelectionCase{"underscore_stream", R"({"method":"stream_run","task":"t"})",
                      R"({"method":"stream/run","task":"t","tool_name":null,"args":null})", nullptr},
        SelectionCase{"stream_without_task", R"({"method":"stream/run"})", nullptr, "missing 'task'"},
        SelectionCase{"method_not_text_ignored", R"({"method":5,"task":"t"})",
                      R"({"method":"llm/run","task":"t","tool_name":null,"args":null})", nullptr},
        SelectionCase{"explicit_list_ignores_task", R"({"method":"tool/list","task":"t"})",
                      R"({"method":"tool/list","task":null,"tool_name":null,"args":null})", nullptr},
        SelectionCase{"underscore_list_refused", R"({"method":"tool_list"})", nullptr,
                      "method must be one of: llm/run, stream/run, tool/list, tool/call"},
        SelectionCase{"capitals_refused", R"({"method":"LLM/RUN","task":"t"})", nullptr,
                      "method must be one of: llm/run, stream/run, tool/list, tool/call"}),
    [](const auto& info) { return std::string(info.param.name); });

// The schema offered to the model names exactly the members read above, and every method it offers is taken.
TEST(RemoteAgentParameters, NameTheMembersThatChooseTheRequest) {
  const JsonValue& schema = remote_agent_parameters();
  EXPECT_EQ(schema["type"], "object");
  // Nothing may be marked as required, since an empty object is a valid request too: it lists the
  // tools.
  EXPECT_FALSE(schema.contains("required"));
  std::vector<std::string> members;
  for (const auto& [member, _] : schema["properties"].items()) members.push_back(member);
  // Object members iterate in sorted order, so the expected names are alphabetical. The comparison
  // is exact: a member added to the schema fails here until it is listed.
  EXPECT_EQ(members, (std::vector<std::string>{"args", "method", "task", "tool_name"}));
  EXPECT_EQ(schema["properties"]["task"]["type"], "string");
  EXPECT_EQ(schema["properties"]["tool_name"]["type"], "string");
  const JsonValue& methods = schema["properties"]["method"]["enum"];
  // The count is checked first, because the loop below would pass without testing anything if the
  // list were empty.
  ASSERT_EQ(methods.size(), 4u);
  for (const auto& method : methods) {
    // All the members are given at once so that each method finds the one it needs: task for the
    // two runs, tool_name for the call. The listing ignores both.
    auto request = remote_request_for(JsonValue{{"method", method}, {"task", "t"}, {"tool_name", "add"}});
    ASSERT_TRUE(request) << method;
    // The method must come out as it went in, so the schema has to offer the slash spellings:
    // llm_run would be accepted but come back as llm/run.
    EXPECT_EQ(request->method, method.get<std::string>());
  }
}

// The prefix is removed only at the start and only once, then the tool's name is added after a
// slash. So zenoh/zenoh/x with add becomes zenoh/x/add, while a zenoh further inside the endpoint,
// as in a/zenoh/b, stays.
TEST(PythonToolEndpoint, DropsOneLeadingZenohPrefix) {
  EXPECT_EQ(python_tool_endpoint("zenoh/tools", "add"), "tools/add");
  EXPECT_EQ(python_tool_endpoint("svc", "add"), "svc/add");
  EXPECT_EQ(python_tool_endpoint("zenoh/zenoh/x", "add"), "zenoh/x/add");
  EXPECT_EQ(python_tool_endpoint("a/zenoh/b", "add"), "a/zenoh/b/add");
}

}  // namespace
}  // namespace tryx::rpc
