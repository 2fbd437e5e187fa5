// The HTTP client against a local server: response headers by name, deadlines, refused schemes and
// oversized answers, shared connections without a thread per transfer, cancellation, a held-back body.
#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/collector.hpp"
#include "llm/chat_server.hpp"
#include "llm/run_async.hpp"

namespace tryx::http {
namespace {

using llm::testing::run_async;
using namespace std::chrono_literals;

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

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
TEST_F(HttpClientTest, StreamedHeadCarriesHeadersAndTheBodyFollows) {
  server_->script(JsonValue::array({{{"pieces", {"a", "b"}}, {"headers", {{"X-Trace", "t1"}}}}}));
  auto sink = std::make_shared<Collector>();
  Outcome outcome = run_async(client_->post_streamed(request(), sink));
  ASSERT_EQ(outcome.kind, OutcomeKind::Responded) << outcome.error_text;
  EXPECT_EQ(outcome.header("x-trace"), "t1");
  EXPECT_EQ(outcome.header("content-type"), "text/event-stream");
  sink->wait_end();
  EXPECT_EQ(sink->body_, "ab");
  EXPECT_EQ(sink->failure_, std::nullopt);
}

// A sink that cannot take more holds the transfer back; nothing arrives until it lets go, nothing is lost.
TEST_F(HttpClientTest, HeldBackBodyArrivesWholeAfterEachResume) {
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(std::string(3000, static_cast<char>('a' + i % 26)));
    expected += pieces.back();
  }
  server_->script(JsonValue::array({{{"pieces", pieces}}}));
  auto sink = std::make_shared<Collector>(true);
  Outcome outcome = run_async(client_->post_streamed(request(), sink));
  ASSERT_EQ(outcome.kind, OutcomeKind::Responded) << outcome.error_text;
  while (sink->step()) {
  }
  EXPECT_EQ(sink->body_, expected);
  EXPECT_GT(sink->pieces_, 1);
  EXPECT_FALSE(sink->delivered_while_held_);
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

asio::awaitable<void> post_into(std::shared_ptr<Client> client, Request request, std::optional<Outcome>& out) {
  out.emplace(co_await client->post(std::move(request)));
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineEndsTheTransfer) {
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"delay", 30}}}));
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<Outcome> outcome;
  asio::co_spawn(context, post_into(client_, request(), outcome), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer timer(context, 50ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, OutcomeKind::Cancelled);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreReached) {
  std::string port = std::to_string(server_->port());
  // A URL without a scheme is not guessed at (libcurl alone would send it over plain HTTP).
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "gopher://127.0.0.1:" + port + "/_hello",
                                                         "ftp://127.0.0.1:" + port, "dict://127.0.0.1:" + port + "/x",
                                                         "127.0.0.1:" + port + "/x", "http:/127.0.0.1:" + port}) {
    server_->script(JsonValue::array());
    Outcome outcome = run_async(client_->post({url, {}, "{}", {}}));
    EXPECT_EQ(outcome.kind, OutcomeKind::NotBuilt) << url;
    EXPECT_EQ(outcome.error_text.rfind("builder error", 0), 0u) << url << ": " << outcome.error_text;
    EXPECT_TRUE(outcome.body.empty()) << url;
    // Nothing reached the server, not even a connection that wrote bytes.
    EXPECT_EQ(server_->requests().size(), 0u) << url;
  }
}

TEST_F(HttpClientTest, RefusedBeforeSending) {
  Request split = request();
  split.headers.emplace_back("X-Injected", "a\r\nEvil: 1");
  Outcome outcome = run_async(client_->post(std::move(split)));
  EXPECT_EQ(outcome.kind, OutcomeKind::NotBuilt);
  EXPECT_EQ(outcome.error_text, "builder error");

  Outcome unparsable = run_async(client_->post({"http://exa mple.com:99999999/x", {}, "{}", {}}));
  EXPECT_EQ(unparsable.kind, OutcomeKind::NotBuilt) << unparsable.error_text;
}

TEST_F(HttpClientTest, OversizedAnswersAreClearErrors) {
  // A head past 100 KiB; libcurl alone would call it "Out of memory".
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"headers", {{"X-Big", std::string(1 << 20, 'h')}}}}}));
  Outcome big_head = run_async(client_->post(request()));
  EXPECT_EQ(big_head.kind, OutcomeKind::SendFailed);
  EXPECT_NE(big_head.error_text.find("response header too large"), std::string::npos) << big_head.error_text;
  EXPECT_EQ(big_head.error_text.find("memory"), std::string::npos) << big_head.error_text;

  server_->script(JsonValue::array({{{"body", std::string(5000, 'b')}}}));
  Request capped = request();
  capped.max_body_bytes = 1000;
  Outcome big_body = run_async(client_->post(std::move(capped)));
  EXPECT_EQ(big_body.kind, OutcomeKind::Responded);
  EXPECT_FALSE(big_body.body_ok);
  EXPECT_LE(big_body.body.size(), 1000u);
  EXPECT_NE(big_body.error_text.find("response body larger than 1000 bytes"), std::string::npos) << big_body.error_text;
}

asio::awaitable<std::vector<Outcome>> post_many(std::shared_ptr<Client> client, std::string url, int count) {
  auto executor = co_await asio::this_coro::executor;
  auto outcomes = std::make_shared<std::vector<Outcome>>();
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  for (int i = 0; i < count; ++i) {
    auto one = [](std::shared_ptr<Client> c, std::string u, std::shared_ptr<std::vector<Outcome>> out, int total,
                  asio::steady_timer& done) -> asio::awaitable<void> {
      Request one_request{u, {}, "{}", {}};
      out->push_back(co_await c->post(std::move(one_request)));
      if (static_cast<int>(out->size()) == total) done.cancel();
    };
    asio::co_spawn(executor, one(client, url, outcomes, count, all_done), asio::detached);
  }
  std::error_code ignored;
  co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return std::move(*outcomes);
}

// Concurrent transfers wait without a thread each, and later transfers reuse the connections of earlier ones.
TEST_F(HttpClientTest, ConcurrentTransfersShareConnectionsAndThreads) {
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"delay", 0.2}}}), true);
  run_async(post_many(client_, request().url, 1));
  const int threads_before = thread_count();
  for (int round = 0; round < 2; ++round) {
    std::vector<Outcome> outcomes = run_async(post_many(client_, request().url, 40));
    ASSERT_EQ(outcomes.size(), 40u);
    for (const auto& outcome : outcomes) ASSERT_EQ(outcome.status, 200) << outcome.error_text;
  }
  // 81 requests, at most 40 at once: every connection beyond the first round's was reused.
  EXPECT_LE(server_->connections(), 41);
  EXPECT_EQ(server_->requests().size(), 81u);
  // Far fewer threads than transfers in flight, whatever the runtime's own pools do.
  EXPECT_LT(thread_count() - threads_before, 20);
}

TEST_F(HttpClientTest, StatusTextsAndShownUrls) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // A body's start is cut before a character that would not fit whole; bytes that are not UTF-8 are replaced.
  EXPECT_EQ(shown_body("abc", 3), "abc");
  EXPECT_EQ(shown_body("ab\xc3\xa9" "cd", 3), "ab [... 6 bytes in all]");
  EXPECT_EQ(shown_body("a\xff" "b", 8), "a\xef\xbf\xbd" "b");
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host:8080/v1?q=a@b", "http://user:****@host:8080/v1?q=a@b"},
      {"https://token@host/v1", "https://****@host/v1"},
      {"http://a:b:c@host", "http://a:****@host"},
      {"http://host/v1/x@y", "http://host/v1/x@y"},
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.url), c.shown) << c.url;

  Outcome refused = run_async(client_->post({"http://user:secret@127.0.0.1:1/v1", {}, "{}", {}}));
  EXPECT_EQ(refused.kind, OutcomeKind::SendFailed);
  EXPECT_EQ(refused.error_text.find("secret"), std::string::npos) << refused.error_text;
  EXPECT_NE(refused.error_text.find("user:****@127.0.0.1"), std::string::npos) << refused.error_text;
}

}  // namespace
}  // namespace tryx::http
