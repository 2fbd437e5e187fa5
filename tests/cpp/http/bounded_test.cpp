// The HTTP client with one connection allowed per host: whole exchanges wait for it in turn, keep their own
// deadlines and cancellation while they wait, and streams are never held up by the bound.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/collector.hpp"
#include "llm/chat_server.hpp"
#include "llm/run_async.hpp"

namespace tryx::http {
namespace {

using llm::testing::run_async;
using namespace std::chrono_literals;

// Read when the process's HTTP loop is built, on the first transfer: before any test runs.
const bool bound_to_one = setenv("TRYX_LLM_MAX_HOST_CONNECTIONS", "1", 1) == 0;

class BoundedClientTest : public llm::testing::ChatServerTest {
 protected:
  Request request(std::optional<std::chrono::milliseconds> timeout = {}) const {
    return {server_->base_url() + "/echo", {}, "{}", timeout};
  }
  std::shared_ptr<Client> client_ = Client::create(120s);
};

asio::awaitable<void> post_into(std::shared_ptr<Client> client, Request request, std::optional<Outcome>& out) {
  out.emplace(co_await client->post(std::move(request)));
}

TEST_F(BoundedClientTest, QueuedExchangesAreAllAnsweredOverOneConnection) {
  ASSERT_TRUE(bound_to_one);
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"delay", 0.05}}}), true);
  asio::io_context context;
  std::vector<std::optional<Outcome>> outcomes(6);
  for (auto& out : outcomes) asio::co_spawn(context, post_into(client_, request(), out), asio::detached);
  context.run();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 200) << outcome->error_text;
  }
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_EQ(server_->requests().size(), 6u);
}

// While the one connection is busy, a waiting exchange ends at its own deadline and a cancelled one ends at
// once; neither is ever sent, and the next exchange reuses the connection.
asio::awaitable<bool> wait_behind_a_slow_exchange(std::shared_ptr<Client> client, std::string url,
                                                  llm::testing::ChatServerProcess& server) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Outcome> slow;
  Request first{url, {}, "{}", {}};
  asio::co_spawn(executor, post_into(client, std::move(first), slow), asio::detached);
  asio::steady_timer tick(executor);
  while (server.requests().size() < 1) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }

  auto deadlined_post = client->post({url, {}, "{}", 300ms});
  Outcome deadlined = co_await std::move(deadlined_post);
  EXPECT_EQ(deadlined.kind, OutcomeKind::SendFailed);
  EXPECT_TRUE(deadlined.timed_out) << deadlined.error_text;
  EXPECT_FALSE(slow.has_value()) << "the waiting exchange outlived its deadline";

  asio::cancellation_signal signal;
  std::optional<Outcome> cancelled;
  Request third{url, {}, "{}", {}};
  asio::co_spawn(executor, post_into(client, std::move(third), cancelled),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  tick.expires_after(50ms);
  co_await tick.async_wait(asio::use_awaitable);
  signal.emit(asio::cancellation_type::terminal);
  while (!cancelled) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(cancelled->kind, OutcomeKind::Cancelled);
  EXPECT_FALSE(slow.has_value());

  while (!slow) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(slow->status, 200) << slow->error_text;
  auto next_post = client->post({url, {}, "{}", {}});
  Outcome next = co_await std::move(next_post);
  EXPECT_EQ(next.status, 200) << next.error_text << next.body;
  co_return true;
}

TEST_F(BoundedClientTest, WaitingExchangeKeepsItsDeadlineAndCancellation) {
  server_->script(JsonValue::array({{{"json", JsonValue::object()}, {"delay", 5}}, {{"json", JsonValue::object()}}}));
  run_async(wait_behind_a_slow_exchange(client_, request().url, *server_));
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->connections(), 1);
}

// A stream held open by its reader takes a connection that whole exchanges and other streams do not wait for.
TEST_F(BoundedClientTest, StreamsAreNotHeldUpByTheBound) {
  server_->script(JsonValue::array({{{"pieces", {"a", "b"}}}, {{"json", JsonValue::object()}}, {{"pieces", {"c"}}}}));
  auto held = std::make_shared<Collector>(true);
  Outcome head = run_async(client_->post_streamed(request(), held));
  ASSERT_EQ(head.status, 200) << head.error_text;

  Outcome whole = run_async(client_->post(request(30s)));
  EXPECT_EQ(whole.status, 200) << whole.error_text;
  auto other = std::make_shared<Collector>();
  Outcome other_head = run_async(client_->post_streamed(request(30s), other));
  ASSERT_EQ(other_head.status, 200) << other_head.error_text;
  other->wait_end();
  EXPECT_EQ(other->body_, "c");

  while (held->step()) {
  }
  EXPECT_EQ(held->body_, "ab");
  EXPECT_EQ(held->failure_, std::nullopt);
}

}  // namespace
}  // namespace tryx::http
