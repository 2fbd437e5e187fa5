// Helpers of the messaging-layer tests: loopback ports, configuration texts, sessions, and waiting until a
// declaration made on one session is known to another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zenoh/zenoh.hpp"

namespace tryx::zenoh::testing {

using namespace std::chrono_literals;

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A loopback TCP port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string endpoint(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// Multicast scouting stays off in every test: sessions meet only through the endpoints given.
inline std::string config_text(const std::string& mode, const std::string& listen, const std::string& connect) {
  std::string text = R"({"mode": ")" + mode + R"(", "scouting": {"multicast": {"enabled": false}})";
  text += R"(, "listen": {"endpoints": [)" + (listen.empty() ? std::string() : "\"" + listen + "\"") + "]}";
  if (!connect.empty()) text += R"(, "connect": {"endpoints": [")" + connect + "\"]}";
  return text + "}";
}

inline Session open_session(const std::string& text) {
  auto config = Config::from_json5(text);
  if (!config) throw std::runtime_error("config refused: " + config.error().message);
  auto session = Session::open(std::move(*config));
  if (!session) throw std::runtime_error("open failed: " + session.error().message);
  return std::move(*session);
}

// A session listening on a fresh loopback port, and that port. Tries again when another process took the
// port between the probe and the open.
inline std::pair<Session, int> open_listening(const std::string& mode) {
  for (int attempt = 0;; ++attempt) {
    int port = free_port();
    auto config = Config::from_json5(config_text(mode, endpoint(port), ""));
    if (!config) throw std::runtime_error("config refused: " + config.error().message);
    auto session = Session::open(std::move(*config));
    if (session) return {std::move(*session), port};
    if (attempt == 5) throw std::runtime_error("open failed: " + session.error().message);
  }
}

// Puts `probe` on `key` through `session` until `subscriber` sees a sample, then drains what arrived.
inline bool await_subscription(const Session& session, const std::string& key, const Subscriber& subscriber) {
  auto publisher = session.declare_publisher(key);
  if (!publisher) return false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    (void)publisher->put(bytes_of("probe"));
    if (subscriber.samples().recv_for(100ms).has_item()) {
      while (subscriber.samples().recv_for(200ms).has_item()) {
      }
      return true;
    }
  }
  return false;
}

// Serves a queryable on a thread of its own with `answer`, until it is destroyed.
class Responder {
 public:
  Responder(Queryable queryable, std::function<void(const Query&)> answer)
      : queryable_(std::move(queryable)), thread_([queries = queryable_->queries(), answer = std::move(answer)] {
          while (auto query = queries.recv()) answer(*query);
        }) {}
  ~Responder() {
    std::move(*queryable_).undeclare();
    thread_.join();
  }

 private:
  std::optional<Queryable> queryable_;
  std::thread thread_;
};

// Gets `key` through `session` until a successful reply comes back.
inline bool await_queryable(const Session& session, const std::string& key) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto replies = session.get(key, {.timeout = 2000ms});
    if (!replies) return false;
    bool answered = false;
    while (auto reply = replies->recv()) answered = answered || reply->ok;
    if (answered) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Session `a` listens on a loopback port, session `b` connects to it.
class TwoSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [listening, port] = open_listening("peer");
    port_ = port;
    a_.emplace(std::move(listening));
    b_.emplace(open_session(config_text("peer", "", endpoint(port_))));
  }

  Session& a() { return *a_; }
  Session& b() { return *b_; }

  int port_ = 0;
  std::optional<Session> a_;
  std::optional<Session> b_;
};

}  // namespace tryx::zenoh::testing
