// The scripted chat server fixture (tests/python/fixtures/chat_server.py) as a child process of a C++ test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tryx::llm::testing {

class ChatServerProcess {
 public:
  // Starts the server and reads its port; fails the test (ADD_FAILURE) and leaves port() 0 on failure.
  ChatServerProcess();
  ~ChatServerProcess();
  ChatServerProcess(const ChatServerProcess&) = delete;
  ChatServerProcess& operator=(const ChatServerProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  // Replaces the reply queue (the fixture's scripting format) and clears the recorded requests.
  void script(const JsonValue& replies, bool repeat = false);
  // The recorded requests: [{"method","path","headers":[[name,value]...],"body"}...].
  JsonValue requests();
  // The connections that carried a scripted request since the last script().
  int connections();

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A test suite sharing one chat server process; each test scripts it afresh.
class ChatServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_NE(server_->port(), 0); }

  static ChatServerProcess* server_;
};

// The value of the first header of that name (case-insensitive) of a recorded request, or "".
std::string header_of(const JsonValue& request, const std::string& name);

}  // namespace tryx::llm::testing
