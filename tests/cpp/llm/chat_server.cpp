// Starting the chat server fixture as a child process and talking to its control paths.
#include "chat_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

// Runs the scripted chat server as a child process tied to the test by two pipes: the child's
// stdout brings back its port, and the write end of its stdin stays open for as long as the child
// should live. Scripting, recorded requests and connection counts then go over HTTP to control
// paths on that port, with a fresh curl handle for each request. A suite shares one process
// through a static pointer, set before its first test and deleted after its last.
extern char** environ;

namespace tryx::llm::testing {
namespace {

// curl treats a return value other than the number of bytes it handed over as a write error and
// aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string control(const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body) {
    // Setting the fields turns the request into a POST, and a null body leaves it a GET. curl
    // keeps only the pointer, so body has to outlive the perform call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) ADD_FAILURE() << "chat server control request failed: " << curl_easy_strerror(code);
  return out;
}

}  // namespace

ChatServerProcess::ChatServerProcess() {
  // The server is on loopback; a proxy from the environment must not stand in between.
  setenv("NO_PROXY", "127.0.0.1,localhost", 0);
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's ends out of the child. A child holding the write end of its own
  // stdin would never see that pipe close. The dup2 copies made below lose the flag, so 0 and 1
  // survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string python = TRYX_TEST_PYTHON;
  std::string script = std::string(TRYX_SOURCE_DIR) + "/tests/python/fixtures/chat_server.py";
  std::vector<char*> argv{python.data(), script.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. With out_pipe[1] still open here, the read loop would
  // hang if the child died before printing a line.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    close(out_pipe[0]);
    ADD_FAILURE() << "cannot start " << python;
    return;
  }
  pid_ = pid;
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  // atoi gives 0 for an empty or non-numeric line, the same value port_ has when the start failed.
  port_ = std::atoi(line.c_str());
  if (port_ == 0) ADD_FAILURE() << "chat server printed no port: " << line;
}

ChatServerProcess::~ChatServerProcess() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server exits when its stdin closes
  if (pid_ > 0) {
    int status = 0;
    // Polls 50 times, 20 ms apart, so the child gets about one second to leave by itself. After
    // SIGKILL the blocking waitpid reaps it, so no zombie remains.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::string ChatServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ChatServerProcess::script(const JsonValue& replies, bool repeat) {
  std::string body = to_json_text(JsonValue{{"replies", replies}, {"repeat", repeat}});
  control("http://127.0.0.1:" + std::to_string(port_) + "/_script", &body);
}

JsonValue ChatServerProcess::requests() {
  auto parsed = parse_json(control("http://127.0.0.1:" + std::to_string(port_) + "/_requests", nullptr));
  return parsed ? *parsed : JsonValue::array();
}

int ChatServerProcess::connections() {
  auto parsed = parse_json(control("http://127.0.0.1:" + std::to_string(port_) + "/_stats", nullptr));
  // -1 marks a reply that did not parse, apart from a real count of 0.
  return parsed ? (*parsed)["connections"].get<int>() : -1;
}

ChatServerProcess* ChatServerTest::server_ = nullptr;

void ChatServerTest::SetUpTestSuite() { server_ = new ChatServerProcess(); }

void ChatServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

std::string header_of(const JsonValue& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return "";
}

}  // namespace tryx::llm::testing
