// The HTTP client against a local server: response headers by name, the per-request deadline, and the
// schemes it refuses to reach.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "llm/chat_server.hpp"
#include "llm/run_async.hpp"

namespace tryx::http {
namespace {

using llm::testing::run_async;
using namespace std::chrono_literals;

class HttpClientTest : public llm::testing::ChatServerTest {
 protected:
  Request request(std::string body = "{}") const { return {server_->base_url() + "/echo", {}, std::move(body), {}}; }
  std::shared_ptr<Client> client_ = Client::create(120s);
};

TEST_F(HttpClientTest, ResponseHeadersByAnyLetterCase) {
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"headers", {{"Mcp-Session-Id", "abc-1"}}}}}));
  Outcome outcome = run_async(client_->post(request()));
  ASSERT_EQ(outcome.kind, OutcomeKind::Responded) << outcome.error_text;
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.header("mcp-session-id"), "abc-1");
  EXPECT_EQ(outcome.header("MCP-SESSION-ID"), "abc-1");
  EXPECT_EQ(outcome.header("Content-Type"), "application/json");
  EXPECT_EQ(outcome.header("mcp-session"), std::nullopt);
  EXPECT_EQ(outcome.header(""), std::nullopt);
}

// The head of a streamed 2xx answer carries its headers too, before any body arrives.
TEST_F(HttpClientTest, StreamedHeadCarriesHeaders) {
  struct Collect : BodySink {
    std::string body;
    bool piece(std::string_view bytes) override {
      body.append(bytes);
      return true;
    }
    void end(std::optional<std::string>) override {}
  };
  server_->script(JsonValue::array({{{"pieces", {"a", "b"}}, {"headers", {{"X-Trace", "t1"}}}}}));
  auto sink = std::make_shared<Collect>();
  Outcome outcome = run_async(client_->post_streamed(request(), sink));
  ASSERT_EQ(outcome.kind, OutcomeKind::Responded) << outcome.error_text;
  EXPECT_EQ(outcome.header("x-trace"), "t1");
  EXPECT_EQ(outcome.header("content-type"), "text/event-stream");
}

TEST_F(HttpClientTest, PerRequestDeadlineReplacesTheClients) {
  // The server answers only after 30 s; the client's own deadline is 120 s.
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"delay", 30}}}));
  Request slow = request();
  slow.timeout = 100ms;
  Outcome outcome = run_async(client_->post(std::move(slow)));
  EXPECT_EQ(outcome.kind, OutcomeKind::SendFailed);
  EXPECT_NE(outcome.error_text.find("timed out"), std::string::npos) << outcome.error_text;
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreReached) {
  std::string port = std::to_string(server_->port());
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "gopher://127.0.0.1:" + port + "/_hello", "ftp://127.0.0.1:" + port,
                          "dict://127.0.0.1:" + port + "/x"}) {
    server_->script(JsonValue::array());
    Outcome outcome = run_async(client_->post({url, {}, "{}", {}}));
    EXPECT_EQ(outcome.kind, OutcomeKind::NotBuilt) << url;
    EXPECT_EQ(outcome.error_text.rfind("builder error", 0), 0u) << url << ": " << outcome.error_text;
    EXPECT_TRUE(outcome.body.empty()) << url;
    // Nothing reached the server, not even a connection that wrote bytes.
    EXPECT_EQ(server_->requests().size(), 0u) << url;
  }
}

TEST_F(HttpClientTest, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tryx::http
