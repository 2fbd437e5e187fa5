// Interoperability with an independent Zenoh implementation: the eclipse-zenoh Python package as the other
// peer (publishing, subscribing, querying and serving), and as a router between two of our sessions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "zenoh_test_util.hpp"

// POSIX leaves this declaration to the program; it hands our environment on to the child.
extern char** environ;

namespace tryx::zenoh::testing {
namespace {

using nlohmann::json;

// Two lower-case digits a byte, high half first, so 0x00 0xFF becomes 00ff. Payloads travel in
// this form because JSON strings cannot hold arbitrary bytes.
std::string hex(BytesView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// The Python peer script in a child process, spoken to in JSON lines; killed when released.
class PythonPeer {
 public:
  // Starts the script with its stdin and stdout on two pipes and returns once it has reported
  // ready. The destructor does not run when a constructor throws, so each failure from the spawn
  // onwards cleans up here first.
  explicit PythonPeer(const std::vector<std::string>& args) {
    // A peer that died must not take the test down with it when we write to its pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    // Close-on-exec covers all four ends, while the copies that adddup2 makes on 0 and 1 stay
    // open. Without it the child would inherit the write end of its own input and could not see it
    // close.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // -u turns off Python's output buffering; otherwise event lines could sit in the child while
    // we wait for them.
    std::vector<std::string> argv_text{TRYX_TEST_PYTHON, "-u", TRYX_ZENOH_PEER_SCRIPT};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change until the spawn is done.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (failed) {
      ::close(input_);
      ::close(output_);
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv_text[0]);
    }
    if (!wait_for("ready", 60s)) {
      stop();
      throw std::runtime_error("the Python peer did not start");
    }
  }

  ~PythonPeer() { stop(); }

  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Asks the child to quit, waits up to 50 times 100 ms, about 5 s, then kills it. pid_ becomes -1
  // at the end, so a later call, such as the destructor's, returns at once.
  void stop() {
    if (pid_ < 0) return;
    send({{"op", "quit"}});
    ::close(input_);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(100ms);
      if (i == 49) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(output_);
    pid_ = -1;
  }

  // dump() without indentation puts no raw newline in its text, so one line is one command. A
  // failed write is not reported here; it shows as a missing answer in run().
  void send(const json& command) {
    std::string line = command.dump() + "\n";
    [[maybe_unused]] auto written = ::write(input_, line.data(), line.size());
  }

  // The next event line, or nullopt when none came within `timeout`.
  std::optional<json> next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read may bring several lines or part of one. Lines already buffered are handed out
      // before the clock is looked at, and a partial line stays for the next call.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the fixed deadline decides.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips events until one named `event` (returned) or the time runs out.
  std::optional<json> wait_for(const std::string& event, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = next(left);
      if (!got) return std::nullopt;
      if ((*got)["event"] == event) return got;
      // An error event fails the test but does not end the wait. Skipped events are gone, so wait
      // for events in the order they come.
      if ((*got)["event"] == "error") ADD_FAILURE() << got->dump();
    }
    return std::nullopt;
  }

  // Sends a command and waits for its acknowledgement, collecting the events before it.
  std::vector<json> run(const json& command, std::chrono::milliseconds timeout = 30s) {
    send(command);
    std::vector<json> events;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!got) break;
      if ((*got)["event"] == "ok" || (*got)["event"] == "error") {
        // Both answers end the command; an error also fails the test, and the events gathered so
        // far are still returned.
        EXPECT_EQ((*got)["event"], "ok") << got->dump();
        return events;
      }
      events.push_back(std::move(*got));
    }
    ADD_FAILURE() << "no answer to " << command.dump();
    return events;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// One of our sessions listens; the Python peer connects to it.
class WithPythonPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [listening, port] = open_listening("peer");
    ours_.emplace(std::move(listening));
    python_.emplace(std::vector<std::string>{"--mode", "peer", "--connect", endpoint(port)});
  }

  // Members are destroyed in reverse order, so the peer is stopped while our session is still
  // open.
  std::optional<Session> ours_;
  std::optional<PythonPeer> python_;
};

// Holds a zero byte and bytes that are not valid UTF-8, so treating the payload as a C string or
// as text on the way would show.
const Bytes kBinary{0x00, 0xFF, 0x10, 0x80, 'z'};

// Samples may be dropped on a busy machine (the publishing default drops rather than blocks), so each
// side publishes until the other has seen one: what is checked is that key and bytes come through intact.
TEST_F(WithPythonPeer, ItReceivesWhatWePublish) {
  python_->run({{"op", "sub"}, {"key", "interop/to_py/**"}});
  auto publisher = ours_->declare_publisher("interop/to_py/data");
  ASSERT_TRUE(publisher);
  // Up to 100 rounds of 100 ms give the subscription about 10 s to reach our session.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_TRUE(publisher->put(kBinary));
    if (auto got = python_->wait_for("sample", 100ms)) {
      EXPECT_EQ((*got)["key"], "interop/to_py/data");
      EXPECT_EQ((*got)["payload"], hex(kBinary));
      return;
    }
  }
  FAIL() << "the Python peer never saw our samples";
}

TEST_F(WithPythonPeer, WeReceiveWhatItPublishes) {
  auto subscriber = ours_->declare_subscriber("interop/from_py/*");
  ASSERT_TRUE(subscriber);
  for (int attempt = 0; attempt < 100; ++attempt) {
    python_->run({{"op", "put"}, {"key", "interop/from_py/data"}, {"payload", hex(kBinary)}});
    if (auto got = subscriber->samples().recv_for(100ms); got.has_item()) {
      EXPECT_EQ(got.item->key, "interop/from_py/data");
      EXPECT_EQ(got.item->payload, text_of(kBinary));
      return;
    }
  }
  FAIL() << "our subscriber never saw the Python samples";
}

TEST_F(WithPythonPeer, ItsGetReachesOurQueryable) {
  auto queryable = ours_->declare_queryable("interop/ours");
  ASSERT_TRUE(queryable);
  // The answer is "ours:" followed by the query's payload, so a matching reply proves that the
  // payload arrived here too.
  Responder responder(std::move(*queryable), [](const Query& query) {
    Bytes answer{'o', 'u', 'r', 's', ':'};
    if (auto payload = query.payload()) answer.insert(answer.end(), payload->begin(), payload->end());
    (void)query.reply("interop/ours", answer);
  });
  for (int attempt = 0; attempt < 50; ++attempt) {
    // run() hands back the replies as the events before the acknowledgement; a round without a
    // good one is tried again.
    auto events = python_->run({{"op", "get"}, {"selector", "interop/ours"}, {"payload", hex(kBinary)}, {"timeout", 5.0}});
    for (auto& event : events) {
      if (event["event"] == "reply" && event["ok"] == true) {
        Bytes expected{'o', 'u', 'r', 's', ':'};
        expected.insert(expected.end(), kBinary.begin(), kBinary.end());
        EXPECT_EQ(event["key"], "interop/ours");
        EXPECT_EQ(event["payload"], hex(expected));
        return;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << "the Python get never reached our queryable";
}

TEST_F(WithPythonPeer, OurGetReachesItsQueryable) {
  python_->run({{"op", "queryable"}, {"key", "interop/theirs"}, {"reply", hex(kBinary)}});
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto replies = ours_->get("interop/theirs", {.payload = bytes_of("question")});
    ASSERT_TRUE(replies);
    while (auto reply = replies->recv()) {
      if (!reply->ok) continue;
      EXPECT_EQ(reply->key, "interop/theirs");
      EXPECT_EQ(reply->payload, kBinary);
      // The peer also reports the query it got, which shows that our payload went out as well as
      // the answer coming back.
      auto query = python_->wait_for("query", 10s);
      ASSERT_TRUE(query);
      EXPECT_EQ((*query)["payload"], hex(bytes_of("question")));
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << "our get never reached the Python queryable";
}

TEST(ZenohInteropRouter, TwoOfOurClientsMeetThroughAPythonRouter) {
  // The router listens on a port probed a moment before: another process may take it first, so try again.
  int port = 0;
  std::optional<PythonPeer> router;
  for (int attempt = 0; !router; ++attempt) {
    port = free_port();
    try {
      router.emplace(std::vector<std::string>{"--mode", "router", "--listen", endpoint(port)});
    } catch (const std::exception&) {
      // Attempts 0 to 2 go on with a newly probed port; the fourth failure is passed on and ends
      // the test.
      if (attempt == 3) throw;
    }
  }
  Session publisher_side = open_session(config_text("client", "", endpoint(port)));
  Session subscriber_side = open_session(config_text("client", "", endpoint(port)));

  auto subscriber = subscriber_side.declare_subscriber("interop/routed");
  ASSERT_TRUE(subscriber);
  // Just one sample is published below, with no retry, so the route through the router must stand
  // first.
  ASSERT_TRUE(await_subscription(publisher_side, "interop/routed", *subscriber));
  ASSERT_TRUE(publisher_side.declare_publisher("interop/routed")->put(kBinary));
  auto got = subscriber->samples().recv_for(10s);
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.item->payload, text_of(kBinary));

  auto queryable = subscriber_side.declare_queryable("interop/routed/q");
  ASSERT_TRUE(queryable);
  Responder responder(std::move(*queryable), [](const Query& query) { (void)query.reply("interop/routed/q", bytes_of("routed")); });
  // Here the wait itself is the check, as no separate get follows.
  ASSERT_TRUE(await_queryable(publisher_side, "interop/routed/q"));
}

}  // namespace
}  // namespace tryx::zenoh::testing
