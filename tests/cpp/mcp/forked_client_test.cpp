// An MCP client a forked copy inherited while a thread of the parent's restarts it: a copy of a stdio client has its
// recovery refused at once (it neither waits for that restart nor restarts the parent's server itself), and a copy of
// an HTTP client opens a session of its own before its first request.
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_stamp.hpp"
#include "forked_copy.hpp"
#include "mcp/client.hpp"
#include "mcp/stdio_connection.hpp"

namespace tryx::mcp {
namespace {

using tryx::testing::run_here;

// A server that has gone: every request finds it gone, and a reconnect waits on its caller's thread until released
// (then fails). Usable only in the process that made it, as a stdio transport is.
class GoneServer final : public Transport {
 public:
  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t, std::string, std::optional<WrittenJson>,
                                                              std::chrono::milliseconds) override {
    co_return fail(McpError::transport(TransportError::process("server closed its output")).server_gone());
  }
  asio::awaitable<Result<void, McpError>> notify(JsonValue) override { co_return Result<void, McpError>{}; }
  asio::awaitable<Result<void, McpError>> reconnect() override {
    reconnecting_.set_value();
    released_.wait();
    co_return fail(McpError::transport(TransportError::process("not restarted")));
  }
  std::optional<McpError> refusal_here() const override {
    if (made_.made_here()) return std::nullopt;
    return forked_copy_error();
  }

  void wait_for_reconnect() { reconnecting_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  const ProcessStamp made_;
  std::promise<void> reconnecting_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(ForkedMcpClient, RecoveryIsRefusedInACopyForkedWhileTheParentRestartsTheServer) {
  auto server = std::make_shared<GoneServer>();
  auto client = std::make_shared<McpClient>(server, ClientOptions{});
  auto gone = run_here(client->request("tools/list", std::nullopt));
  ASSERT_TRUE(gone && !*gone);
  ASSERT_TRUE(client->connection_lost());
  // A thread of the parent's holds the recovery's turn while its restart waits.
  std::thread restarting([&client] { (void)run_here(client->recover()); });
  server->wait_for_reconnect();
  auto reported = tryx::testing::report_of_forked_copy([&client] {
    auto recovered = run_here(client->recover());
    if (!recovered) return std::string("no outcome");
    return *recovered ? std::string("recovered") : recovered->error().display();
  });
  server->release();
  restarting.join();
  ASSERT_TRUE(reported.has_value()) << "the copy hung";
  EXPECT_EQ(*reported, forked_copy_error().display());
}

// A server with a session per process, as over HTTP: it answers every message and notes the methods this process sent,
// in order; a reconnect (a restart's, between the restart's start and its new handshake) waits on its caller's thread
// until released.
class SessionServer final : public Transport {
 public:
  asio::awaitable<Result<JsonRpcResponse, McpError>> exchange(std::uint64_t id, std::string method,
                                                              std::optional<WrittenJson>,
                                                              std::chrono::milliseconds) override {
    note(method);
    JsonRpcResponse reply;
    reply.id = id;
    reply.result = JsonValue::object();
    co_return reply;
  }
  asio::awaitable<Result<void, McpError>> notify(JsonValue message) override {
    note(message.value("method", std::string()));
    co_return Result<void, McpError>{};
  }
  asio::awaitable<Result<void, McpError>> reconnect() override {
    reconnecting_.set_value();
    released_.wait();
    co_return Result<void, McpError>{};
  }
  bool fresh_in_forked_copy() const noexcept override { return true; }

  void wait_for_reconnect() { reconnecting_.get_future().wait(); }
  void release() { release_.set_value(); }
  // What this process sent since the last call, one method per line.
  std::string take_sent() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& method : std::exchange(sent_, {})) text += method + "\n";
    return text;
  }

 private:
  void note(std::string method) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(method));
  }

  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::promise<void> reconnecting_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Whether the parent had made its handshake before (a restart), or the restart is its first.
class CopyForkedInARestart : public ::testing::TestWithParam<bool> {};

TEST_P(CopyForkedInARestart, OpensASessionOfItsOwnBeforeItsFirstRequest) {
  auto server = std::make_shared<SessionServer>();
  auto client = std::make_shared<McpClient>(server, ClientOptions{});
  if (GetParam()) {
    auto initialized = run_here(client->initialize());
    ASSERT_TRUE(initialized && *initialized);
  }
  // The parent's restart has begun (its handshake not yet) when the copy is forked.
  std::thread restarting([&client] { (void)run_here(client->restart()); });
  server->wait_for_reconnect();
  auto reported = tryx::testing::report_of_forked_copy([&server, &client] {
    (void)server->take_sent();
    auto listed = run_here(client->request("tools/list", std::nullopt));
    if (!listed || !*listed) return std::string("failed");
    return server->take_sent();
  });
  server->release();
  restarting.join();
  ASSERT_TRUE(reported.has_value()) << "the copy hung";
  EXPECT_EQ(*reported, "initialize\nnotifications/initialized\ntools/list\n");
  EXPECT_TRUE(client->health().initialized);
}

INSTANTIATE_TEST_SUITE_P(ForkedMcpClient, CopyForkedInARestart, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AfterAnInitialize" : "InTheFirstHandshake"; });

}  // namespace
}  // namespace tryx::mcp
