// The event-stream reader: what each body yields, whatever pieces it arrives in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/sse_reader.hpp"

namespace tryx::http {
namespace {

struct SseCase {
  const char* name;
  std::string body;
  std::vector<std::string> events;  // what the whole body yields, the open event at its end last
};

std::vector<std::string> read_in_pieces(const std::string& body, std::size_t piece) {
  SseReader reader;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    for (auto& event : reader.feed(std::string_view(body).substr(at, piece))) out.push_back(event);
  }
  if (auto last = reader.finish()) out.push_back(*last);
  return out;
}

class SseRead : public testing::TestWithParam<SseCase> {};

TEST_P(SseRead, SameEventsWhateverThePieces) {
  const SseCase& c = GetParam();
  for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    EXPECT_EQ(read_in_pieces(c.body, piece), c.events) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SseRead,
    testing::Values(
        SseCase{"one_event", "event: message\ndata: {\"id\":1}\n\n", {"{\"id\":1}"}},
        SseCase{"data_lines_joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
        SseCase{"crlf_and_cr_line_ends", "data: x\r\n\r\ndata: y\r\rdata: z\n\n", {"x", "y", "z"}},
        SseCase{"comments_and_other_fields", ": ping\nid: 4\nretry: 10\ndata: v\n\n", {"v"}},
        SseCase{"no_space_after_colon", "data:tight\n\n", {"tight"}},
        SseCase{"one_space_only_is_dropped", "data:  two\n\n", {" two"}},
        SseCase{"event_without_data", "event: ping\n\ndata: after\n\n", {"after"}},
        SseCase{"open_event_at_the_end", "data: first\n\ndata: last", {"first", "last"}},
        SseCase{"empty_body", "", {}}),
    [](const testing::TestParamInfo<SseCase>& info) { return std::string(info.param.name); });

// What a resumed stream needs: the id of the last event that ended (one without data too) and the server's
// reconnection time, kept across a reconnection.
TEST(SseResume, LastEventIdAndRetry) {
  SseReader reader;
  EXPECT_TRUE(reader.feed("id: a\nretry: 50\ndata: \n\n").size() == 1);
  EXPECT_EQ(reader.last_event_id(), "a");
  EXPECT_EQ(reader.retry(), std::chrono::milliseconds(50));
  // An id counts only once its event ends; a retry that is not a number is ignored.
  reader.feed("retry: soon\nid: b\ndata: {\"x\"");
  EXPECT_EQ(reader.last_event_id(), "a");
  reader.continue_stream();
  reader.feed(": new body\n\n");
  EXPECT_EQ(reader.last_event_id(), "b");
  EXPECT_EQ(reader.retry(), std::chrono::milliseconds(50));
  // The event left open was dropped with its body; an event without data still moves the id on.
  EXPECT_EQ(reader.feed("id: c\n\n"), std::vector<std::string>{});
  EXPECT_EQ(reader.last_event_id(), "c");
  // An empty id clears it: nothing to resume from.
  reader.feed("id\n\n");
  EXPECT_EQ(reader.last_event_id(), std::nullopt);
}

// One event is bounded, not the stream: many events of any total size pass, one too large stops the reading.
TEST(SseBound, OneEventNotTheStream) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SseReader reader(100);
    const std::string event = "data: " + std::string(90, 'x') + "\n: ping\n\n";  // 105 bytes
    std::string body;
    for (int i = 0; i < 50; ++i) body += event;
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) events += reader.feed(body.substr(at, piece)).size();
    EXPECT_EQ(events, 50u) << "pieces of " << piece;
    EXPECT_FALSE(reader.too_large());

    // Two data lines that are small apiece but large together, then an event that never ends.
    EXPECT_TRUE(reader.feed("data: " + std::string(60, 'y') + "\ndata: " + std::string(60, 'y') + "\n").empty());
    EXPECT_TRUE(reader.too_large()) << "pieces of " << piece;
    EXPECT_TRUE(reader.feed("\ndata: after\n\n").empty());
    EXPECT_EQ(reader.finish(), std::nullopt);

    SseReader endless(100);
    for (int i = 0; i < 30 && !endless.too_large(); ++i) endless.feed("data: " + std::string(piece, 'z'));
    EXPECT_TRUE(endless.too_large()) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace tryx::http
