// An MCP client a forked copy inherited from the process its server belongs to: its recovery is refused at once
// there, while a thread of the parent's restarts the server: the copy neither waits for that restart nor restarts the
// parent's server itself.
#include <future>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace tryx::mcp
