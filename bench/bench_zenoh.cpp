// Figures of the messaging layer between two sessions over loopback TCP: one-way messages per second (put
// and received) and publish/subscribe round trips. Prints one JSON line; bench/bench_zenoh.py compares it with eclipse-zenoh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/zenoh.hpp"

using namespace tryx::zenoh;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Session open(const std::string& text) {
  auto config = Config::from_json5(text);
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().message.c_str());
    std::exit(1);
  }
  auto session = Session::open(std::move(*config));
  if (!session) {
    std::fprintf(stderr, "open: %s\n", session.error().message.c_str());
    std::exit(1);
  }
  return std::move(*session);
}

long arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  return fallback;
}

// Puts on `key` until `samples` sees one, so that the subscription is known to the publishing side.
void warm_up(const Publisher& publisher, const FifoReceiver<Sample>& samples) {
  Bytes probe{1};
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    (void)publisher.put(probe);
    if (samples.recv_for(50ms).has_item()) break;
  }
  while (samples.recv_for(200ms).has_item()) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = arg(argc, argv, "--messages", 100000);
  const long size = arg(argc, argv, "--size", 64);
  const long roundtrips = arg(argc, argv, "--roundtrips", 2000);

  const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(free_port());
  const std::string quiet = R"("scouting": {"multicast": {"enabled": false}})";
  Session a = open(R"({"mode": "peer", )" + quiet + R"(, "listen": {"endpoints": [")" + endpoint + R"("]}})");
  Session b = open(R"({"mode": "peer", )" + quiet + R"(, "listen": {"endpoints": []}, "connect": {"endpoints": [")" + endpoint + R"("]}})");

  // One way: b publishes, a's subscriber takes every sample off its channel.
  auto subscriber = a.declare_subscriber("bench/throughput");
  auto publisher = b.declare_publisher("bench/throughput");
  if (!subscriber || !publisher) return 1;
  warm_up(*publisher, subscriber->samples());
  Bytes payload(static_cast<std::size_t>(size), 0x5A);
  // The publishing default drops samples rather than block when the link is busy, so the consumer counts
  // what arrives and the rate runs to the last arrival (the consumer gives up after a second of quiet).
  long received = 0;
  auto start = Clock::now();
  auto last = start;
  std::thread consumer([&] {
    while (received < messages) {
      if (!subscriber->samples().recv_for(1s).has_item()) break;
      ++received;
      last = Clock::now();
    }
  });
  for (long i = 0; i < messages; ++i) (void)publisher->put(payload);
  double publish_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  consumer.join();
  double seconds = std::chrono::duration<double>(last - start).count();

  // Round trips: b puts a ping, a's echo thread puts it back as a pong.
  auto pings = a.declare_subscriber("bench/ping");
  auto pongs = b.declare_subscriber("bench/pong");
  auto ping = b.declare_publisher("bench/ping");
  auto pong = a.declare_publisher("bench/pong");
  if (!pings || !pongs || !ping || !pong) return 1;
  warm_up(*ping, pings->samples());
  warm_up(*pong, pongs->samples());
  std::thread echo([&] {
    for (long i = 0; i < roundtrips; ++i) {
      auto got = pings->samples().recv_for(5s);
      if (!got.has_item()) break;
      (void)pong->put(bytes_of(got.item->payload));
    }
  });
  std::vector<double> rtt_us;
  rtt_us.reserve(static_cast<std::size_t>(roundtrips));
  for (long i = 0; i < roundtrips; ++i) {
    auto sent = Clock::now();
    (void)ping->put(payload);
    if (!pongs->samples().recv_for(5s).has_item()) break;
    rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  echo.join();
  std::sort(rtt_us.begin(), rtt_us.end());
  double median = rtt_us.empty() ? 0 : rtt_us[rtt_us.size() / 2];
  double p99 = rtt_us.empty() ? 0 : rtt_us[rtt_us.size() * 99 / 100];

  std::printf(R"({"impl": "tryx", "messages": %ld, "received": %ld, "size": %ld, "puts_per_s": %.1f, "msgs_per_s": %.1f, )"
              R"("roundtrips": %zu, "rtt_us_p50": %.1f, "rtt_us_p99": %.1f})"
              "\n",
              messages, received, size, messages / publish_seconds, seconds > 0 ? received / seconds : 0.0, rtt_us.size(),
              median, p99);
  return 0;
}
