// The info lines of a whole call, in order, with the vendor's target; the API key never reaches the log.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "chat_server.hpp"
#include "llm/vendor.hpp"
#include "logging/logger.hpp"
#include "run_async.hpp"

namespace tryx::llm {
namespace {

// Makes two chat calls against the scripted server while a logger writes to a temporary directory,
// then searches the log file for the expected pieces in order. The first reply is a full
// completion and the second is valid JSON of the wrong shape, so that call fails after its HTTP
// exchange. The logger has to be in place before the calls and is removed before the file is read
// and its directory deleted.
TEST(VendorLogLines, WholeCallWritesTimingRequestAndResponseLines) {
  testing::ChatServerProcess server;
  ASSERT_NE(server.port(), 0);
  // The clock count gives each run its own directory, so lines of an earlier run cannot match.
  auto dir = std::filesystem::temp_directory_path() /
             ("llm-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  logging::LoggerOptions options;
  options.files.directory = dir;
  options.spec = *logging::LogSpec::parse(logging::log_file_spec(logging::Level::info));
  // Console output is discarded, and the test reads only the file.
  options.console = [](std::string_view) {};
  ASSERT_TRUE(logging::install_logger(std::move(*logging::Logger::create(std::move(options)))));

  server.script(JsonValue::array(
      {{{"json", {{"id", "x"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                  {"choices", JsonValue::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", "hi"}}},
                                                 {"finish_reason", "stop"}}})}}}},
       {{"json", {{"not", "a response"}}}}}));
  NvidiaProvider client(server.base_url(), "m", "sk-secret-key");
  std::vector<LlmMessage> conversation;
  ToolSnapshot snapshot;
  ASSERT_TRUE(testing::run_async(client.chat({"m", "x", {}, {}, {}, {}}, conversation, snapshot)).ok());
  ASSERT_FALSE(testing::run_async(client.chat({"m", "x", {}, {}, {}, {}}, conversation, snapshot)).ok());
  logging::testing::uninstall_logger();

  std::ifstream file(dir / "ryx.log");
  std::stringstream text;
  text << file.rdbuf();
  std::string log = text.str();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(log.find("sk-secret-key"), std::string::npos);
  const char* expected[] = {"[TIMING] convert_request: ", "Req: {\"model\":\"m\"", "[TIMING] HTTP send+wait: ",
                            "[TIMING] response.json(): ", "[TIMING] complete total: ",
                            "Resp: {\"OpenAI\":{\"id\":\"x\"",
                            // The failed second call stops after its send+wait line.
                            "[TIMING] convert_request: ", "Req: ", "[TIMING] HTTP send+wait: "};
  // Each search starts one past the previous match. That enforces the order and makes the second
  // "Req: " match a later line than the first.
  std::size_t at = 0;
  for (const char* line : expected) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << log;
    EXPECT_NE(log.rfind("[react::llm::vendor::nvidia]", found), std::string::npos);
    at = found + 1;
  }
  // at now lies past the second send+wait line, so the first call's response.json() line is behind
  // it and only one from the failed call could be found.
  EXPECT_EQ(log.find("response.json()", at), std::string::npos) << log;
}

}  // namespace
}  // namespace tryx::llm
