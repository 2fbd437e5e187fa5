// A process forked after the messaging layer started: every send of a payload (a put, a query, an agent RPC call) on
// objects it inherited is refused at once there, before it takes any lock of the layer, the payload pool's included,
// which a thread of the parent's may have held at the fork.
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bus/publisher.hpp"
#include "bus/query.hpp"
#include "forked_copy.hpp"
#include "rpc/transport.hpp"
#include "zenoh/zenoh_test_util.hpp"

namespace tryx::rpc {
namespace {

using namespace std::chrono_literals;

// Larger than the smallest payload buffer the pool keeps (64 KiB), so that taking one would take the pool's lock.
const std::string kLarge(100 * 1024, 'x');

// What the copy inherits: a session of the parent's and the senders made on it.
struct Inherited {
  zenoh::Session session;
  RpcTransport transport;
  bus::BusQuery query;
};

// Runs `body` in a copy forked while a thread of the parent's holds the payload pool's lock (the parent lets go of
// it at once; in the copy it stays held). The text the copy reports, or nothing when it hung.
std::optional<std::string> in_copy_forked_with_the_pool_held(const std::function<std::string()>& body) {
  zenoh::hold_payload_pool_for_tests();
  return tryx::testing::report_of_forked_copy(body, [] { zenoh::let_go_payload_pool_for_tests(); });
}

struct SendCase {
  const char* name;
  std::string (*send)(const Inherited&);
  // What the refusal says before the layer's fork text.
  const char* refusal_prefix;
};

std::string failure_text(const bus::BusError& error) { return error.display(); }

const SendCase kSendCases[] = {
    {"payload_buffer",
     [](const Inherited&) {
       auto buffer = zenoh::Buffer::allocate(kLarge.size());
       return buffer ? std::string("allocated") : buffer.error().message;
     },
     ""},
    {"bus_publish",
     [](const Inherited& inherited) {
       auto published = bus::publish_once(inherited.session, "fork/topic", kLarge);
       return published ? std::string("published") : failure_text(published.error());
     },
     "Session error: "},
    {"bus_query_call",
     [](const Inherited& inherited) {
       std::string text = "no answer";
       inherited.query.start_call(kLarge, 1s, [&text](Result<std::string, bus::BusError> answer) {
         text = answer ? *answer : failure_text(answer.error());
       });
       return text;
     },
     "Session error: "},
    {"bus_query_stream",
     [](const Inherited& inherited) {
       auto stream = inherited.query.stream(kLarge);
       return stream ? std::string("streaming") : failure_text(stream.error());
     },
     "Session error: "},
    {"agent_rpc_call",
     [](const Inherited& inherited) {
       auto answer = tryx::testing::run_here(inherited.transport.call(kLarge));
       if (!answer) return std::string("no answer");
       return *answer ? **answer : answer->error().display();
     },
     "Tool execution failed: Session error: "},
    {"agent_rpc_started_call",
     [](const Inherited& inherited) {
       std::string text = "no answer";
       inherited.transport.start_call(kLarge, [&text](Result<std::string, react::ToolError> answer) {
         text = answer ? *answer : answer.error().display();
       });
       return text;
     },
     "Tool execution failed: Session error: "},
    {"agent_rpc_stream",
     [](const Inherited& inherited) {
       auto stream = inherited.transport.call_stream(kLarge);
       return stream ? std::string("streaming") : stream.error().display();
     },
     "Tool execution failed: "},
};

void PrintTo(const SendCase& send, std::ostream* out) { *out << send.name; }

class ForkedCopySend : public ::testing::TestWithParam<SendCase> {};

TEST_P(ForkedCopySend, IsRefusedBeforeAnyLockOfTheLayer) {
  const SendCase& send = GetParam();
  auto [session, port] = zenoh::testing::open_listening("peer");
  Inherited inherited{session, RpcTransport("fork/agent", session, 5s), bus::BusQuery{"fork/query", session}};
  auto reported = in_copy_forked_with_the_pool_held([&] { return send.send(inherited); });
  ASSERT_TRUE(reported.has_value()) << "the copy hung";
  EXPECT_EQ(*reported, send.refusal_prefix + zenoh::started_before_fork_error().message);
}

INSTANTIATE_TEST_SUITE_P(Sends, ForkedCopySend, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tryx::rpc
