// Session files: the exact document, the round trip, what the reader refuses and where, saves that fail
// without losing the file they were meant to replace, and the save in place where no new file can be made.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent/session_file.hpp"
#include "common/python_int_limit.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::agent {
namespace {

using test_support::read_file;
using test_support::TempDir;

// A path as error texts show it: a NUL as \0.
std::string shown(const std::string& path) {
  std::string text;
  for (const char c : path) text += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text;
}

std::shared_ptr<Agent> make_agent() {
  return Agent::from_config(AgentConfig{}, std::make_shared<llm::LlmRouter>());
}

// One message of every kind, a session context and fixed stamps.
void fill(Agent& agent) {
  auto [lock, context] = agent.lock_context();
  context.messages = {llm::SystemMessage{"Be brief."}, llm::UserMessage{"h\xC3\xA9llo \"q\"\n"},
                      llm::AssistantToolCallMessage{"call_1", "shell", JsonValue{{"b", 1}, {"a", {true, nullptr}}}},
                      llm::ToolResultMessage{"call_1", "ok"}, llm::AssistantMessage{"done"}};
  context.session_context = JsonValue{{"z", 1.5}, {"a", JsonValue::object()}};
  context.created_at = 1700000000;
  context.updated_at = 1700000001;
  context.message_count = 5;
}

llm::Context context_of(Agent& agent) {
  auto [lock, context] = agent.lock_context();
  return context;
}

void expect_same(const llm::Context& a, const llm::Context& b) {
  ASSERT_EQ(a.messages.size(), b.messages.size());
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    EXPECT_EQ(tagged_message(a.messages[i]), tagged_message(b.messages[i])) << "message " << i;
  }
  EXPECT_EQ(a.session_context, b.session_context);
  EXPECT_EQ(a.created_at, b.created_at);
  EXPECT_EQ(a.updated_at, b.updated_at);
  EXPECT_EQ(a.message_count, b.message_count);
}

TEST(SessionFile, SavedDocumentBytes) {
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const std::string path = (dir.path() / "session.json").string();
  ASSERT_TRUE(save_session_file(*agent, path));
  EXPECT_EQ(read_file(path), R"({
  "messages": [
    {
      "System": {
        "content": "Be brief."
      }
    },
    {
      "User": {
        "content": "h)" "\xC3\xA9" R"(llo \"q\"\n"
      }
    },
    {
      "AssistantToolCall": {
        "tool_call_id": "call_1",
        "name": "shell",
        "args": {
          "a": [
            true,
            null
          ],
          "b": 1
        }
      }
    },
    {
      "ToolResult": {
        "tool_call_id": "call_1",
        "content": "ok"
      }
    },
    {
      "Assistant": {
        "content": "done"
      }
    }
  ],
  "context": {
    "a": {},
    "z": 1.5
  },
  "metadata": {
    "created_at": 1700000000,
    "updated_at": 1700000001,
    "message_count": 5
  }
})");
  // A new file: 0666 less the umask, and nothing left beside it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A new agent's context: an empty list stays on the key's line.
  auto fresh = make_agent();
  {
    auto [lock, context] = fresh->lock_context();
    context.created_at = context.updated_at = 7;
  }
  ASSERT_TRUE(save_session_file(*fresh, path));
  EXPECT_EQ(read_file(path), R"({
  "messages": [],
  "context": null,
  "metadata": {
    "created_at": 7,
    "updated_at": 7,
    "message_count": 0
  }
})");
}

TEST(SessionFile, RestoreGivesBackWhatWasSaved) {
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const std::string path = (dir.path() / "s.json").string();
  ASSERT_TRUE(save_session_file(*agent, path));

  auto other = make_agent();
  {
    auto [lock, context] = other->lock_context();
    context.add_message(llm::UserMessage{"replaced"});
  }
  ASSERT_TRUE(load_session_file(*other, path));
  expect_same(context_of(*other), context_of(*agent));

  // Saving the restored agent writes the same bytes again.
  const std::string again = (dir.path() / "again.json").string();
  ASSERT_TRUE(save_session_file(*other, again));
  EXPECT_EQ(read_file(again), read_file(path));
}

TEST(SessionFile, ReaderTakesAnyMemberOrderArrayFormsAndSkipsOtherMembers) {
  auto parsed = parse_session_document(R"( {"extra": {"deep": [1]}, "metadata": [3, 4, 9],
     "context": [1, {"b": 2, "a": 1}],
     "messages": [{"ToolResult": {"content": "r", "x": 0, "tool_call_id": "c"}},
                  {"AssistantToolCall": ["c", "t", null]}, {"User": ["u"]}]} )");
  ASSERT_TRUE(parsed) << parsed.error();
  const llm::Context& context = *parsed;
  ASSERT_EQ(context.messages.size(), 3u);
  EXPECT_EQ(tagged_message(context.messages[0]), (JsonValue{{"ToolResult", {{"tool_call_id", "c"}, {"content", "r"}}}}));
  EXPECT_EQ(tagged_message(context.messages[1]),
            (JsonValue{{"AssistantToolCall", {{"tool_call_id", "c"}, {"name", "t"}, {"args", nullptr}}}}));
  EXPECT_EQ(tagged_message(context.messages[2]), (JsonValue{{"User", {{"content", "u"}}}}));
  EXPECT_EQ(context.session_context, (JsonValue{1, {{"a", 1}, {"b", 2}}}));
  EXPECT_EQ(context.created_at, 3u);
  EXPECT_EQ(context.updated_at, 4u);
  // The count describes the messages read, not what the file claimed.
  EXPECT_EQ(context.message_count, 3u);
}

TEST(SessionFile, ToolCallArgumentsKeepTheirNumbersAsWritten) {
  auto parsed = parse_session_document(
      R"({"messages": [{"AssistantToolCall": ["c", "t", {"n": 123456789012345678901234567890, "f": [2.50, 1e400]}]}],)"
      R"( "context": null, "metadata": [1, 2, 1]})");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& call = std::get<llm::AssistantToolCallMessage>(parsed->messages.at(0));
  EXPECT_EQ(call.args.json_text(), R"({"f":[2.50,1e400],"n":123456789012345678901234567890})");
  const std::string document = session_document(*parsed);
  EXPECT_NE(document.find(R"(        "args": {
          "f": [
            2.50,
            1e400
          ],
          "n": 123456789012345678901234567890
        })"),
            std::string::npos)
      << document;
  auto again = parse_session_document(document);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(session_document(*again), document);
}

struct ReaderCase {
  const char* name;
  const char* text;
  const char* error;
};

class SessionReaderErrors : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SessionReaderErrors, NameTheFaultAndWhere) {
  auto parsed = parse_session_document(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReaderErrors,
    ::testing::Values(
        ReaderCase{"missing_field", "{\n  \"messages\": [],\n  \"context\": null,\n"
                                    "  \"metadata\": {\"created_at\": 1, \"message_count\": 0}\n}",
                   "missing field `updated_at` at line 4 column 51"},
        ReaderCase{"missing_context", R"({"messages": [], "metadata": [1, 2, 0]})",
                   "missing field `context` at line 1 column 39"},
        ReaderCase{"duplicate_field", R"({"messages": [], "messages": [], "context": 1, "metadata": [1, 2, 0]})",
                   "duplicate field `messages` at line 1 column 27"},
        ReaderCase{"unknown_variant", R"({"messages": [{"user": {"content": "hi"}}], "context": 1, "metadata": [1, 2, 1]})",
                   "unknown variant `user`, expected one of `System`, `User`, `Assistant`, `AssistantToolCall`, "
                   "`ToolResult` at line 1 column 21"},
        ReaderCase{"unit_variant", R"({"messages": ["User"], "context": 1, "metadata": [1, 2, 3]})",
                   "invalid type: unit variant, expected struct variant at line 1 column 20"},
        ReaderCase{"short_session", "[[], null]",
                   "invalid length 2, expected struct AgentSession with 3 elements at line 1 column 10"},
        ReaderCase{"short_variant", R"({"messages": [{"User": []}], "context": 1, "metadata": [1, 2, 3]})",
                   "invalid length 0, expected struct variant LlmMessage::User with 1 element at line 1 column 25"},
        ReaderCase{"long_metadata", R"({"messages": [], "context": 1, "metadata": [1, 2, 3, 4]})",
                   "trailing characters at line 1 column 54"},
        ReaderCase{"text_stamp",
                   R"({"messages": [], "context": 1, "metadata": {"created_at": "x", "updated_at": 1, "message_count": 0}})",
                   "invalid type: string \"x\", expected u64 at line 1 column 61"},
        ReaderCase{"negative_stamp", R"({"messages": [], "context": 1, "metadata": [-1, 2, 3]})",
                   "invalid value: integer `-1`, expected u64 at line 1 column 46"},
        ReaderCase{"number_content", R"({"messages": [{"User": {"content": 5}}], "context": 1, "metadata": [1, 2, 3]})",
                   "invalid type: integer `5`, expected a string at line 1 column 36"},
        ReaderCase{"messages_object", R"({"messages": {}, "context": 1, "metadata": [1, 2, 3]})",
                   "invalid type: map, expected a sequence at line 1 column 14"},
        ReaderCase{"not_a_record", "true", "invalid type: boolean `true`, expected struct AgentSession at line 1 column 4"},
        // A number beyond a double's range is read in a tool call's arguments alone.
        ReaderCase{"huge_number_in_context",
                   R"({"messages": [{"AssistantToolCall": ["c", "t", {"n": 1e400}]}], "context": [1, -1e400], )"
                   R"("metadata": [1, 2, 1]})",
                   "number overflow at line 1 column 85"},
        ReaderCase{"huge_number_on_a_later_line",
                   "{\"messages\": [{\"AssistantToolCall\": [\"c\", \"t\", {\"n\": 1e400}]}], \"context\": {\"a\":\n"
                   "  [1,\n 2e999]}, \"metadata\": [1, 1, 1]}",
                   "number overflow at line 3 column 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// An integer in a tool call's arguments that Python could not read back is refused where it stands; one of as many
// digits as Python reads restores as written.
TEST(SessionReader, ToolCallIntegersPythonCannotReadAreRefused) {
  const std::string longest = "-" + std::string(kPythonIntMaxDigits, '9');
  auto document = [](const std::string& number) {
    return R"({"messages": [{"AssistantToolCall": ["c", "t", {"n":)" "\n  [1, " + number +
           R"(]}]}], "context": null, "metadata": [1, 1, 1]})";
  };
  auto read = parse_session_document(document(longest));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<llm::AssistantToolCallMessage>(read->messages.at(0)).args.json_text(),
            R"({"n":[1,)" + longest + "]}");

  auto refused = parse_session_document(document(longest + "1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "integer of 4301 digits, beyond Python's limit of 4300 digits at line 2 column " +
                                 std::to_string(6 + longest.size() + 1));
}

TEST(SessionReader, SyntaxErrorsCarryTheReadersPosition) {
  auto parsed = parse_session_document("{\n  \"messages\": [,]\n}");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("syntax error")) << parsed.error();
  EXPECT_TRUE(parsed.error().ends_with(" at line 2 column 16")) << parsed.error();
}

TEST(SessionFile, FailedRestoreLeavesTheContextAsItWas) {
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const llm::Context before = context_of(*agent);
  // A FIFO with no writer: opening it to read would wait for one for ever.
  const std::string fifo = (dir.path() / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Each text ends with the path as given (a NUL shown as \0).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.write("bad.json", R"({"messages": [], "context": null, "metadata": {"created_at": 1}})"),
       "missing field `updated_at` at line 1 column 63"},
      {dir.write("latin1.json", "{\"messages\": [{\"User\": {\"content\": \"\xE9\"}}]}"),
       "stream did not contain valid UTF-8"},
      {(dir.path() / "missing" / "s.json").string(), "No such file or directory (os error 2)"},
      {dir.str(), "Is a directory (os error 21)"},
      {std::string("s\0.json", 7), "file name contained an unexpected NUL byte"},
      {fifo, "not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    auto restored = load_session_file(*agent, path);
    ASSERT_FALSE(restored) << path;
    EXPECT_EQ(restored.error().display(), "Session error: " + error + ": '" + shown(path) + "'");
    expect_same(context_of(*agent), before);
  }
}

TEST(SessionFile, SaveFailuresNameTheCause) {
  TempDir dir;
  auto agent = make_agent();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir.path() / "missing" / "s.json").string(), "No such file or directory (os error 2)"},
      {dir.str(), "Is a directory (os error 21)"},
      {dir.str() + "/", "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
      {std::string("s\0.json", 7), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, error] : cases) {
    auto saved = save_session_file(*agent, path);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error().display(), "Session error: " + error + ": '" + shown(path) + "'");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A save removes the temporary files that killed saves of the same target left behind, and only those: not one
// whose writer still holds it, not a fresh one (its writer may be about to lock or rename it), not another
// target's.
TEST(SessionFile, ASaveRemovesStaleTemporariesOfItsTarget) {
  TempDir dir;
  auto agent = make_agent();
  const std::string path = dir.write("s.json", "old");
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Leftover {
    const char* name;
    bool old;
    bool locked;
    bool stays;
  };
  const std::vector<Leftover> leftovers = {
      {".s.json.tmp-a1b2c3", true, false, false},
      {".s.json.tmp-d4e5f6", true, true, true},
      {".s.json.tmp-g7h8i9", false, false, true},
      {".other.json.tmp-j1k2l3", true, false, true},
  };
  std::vector<int> locks;
  for (const auto& leftover : leftovers) {
    const std::string file = dir.write(leftover.name, std::string(1000, '{'));
    if (leftover.old) std::filesystem::last_write_time(file, long_ago);
    if (leftover.locked) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  ASSERT_TRUE(save_session_file(*agent, path));
  for (const int fd : locks) ::close(fd);

  std::set<std::string> expected = {"s.json"};
  for (const auto& leftover : leftovers) {
    if (leftover.stays) expected.insert(leftover.name);
  }
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) present.insert(entry.path().filename());
  EXPECT_EQ(present, expected);
}

// Lowers the largest file this process may write, and puts the limit back afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// An agent saved to "s.json" in `dir`, then given one more message of `bytes` characters, and what the file holds.
struct SavedThenGrown {
  std::shared_ptr<Agent> agent;
  std::string path;
  std::string old;
};

SavedThenGrown saved_then_grown(const TempDir& dir, std::size_t bytes) {
  SavedThenGrown saved{make_agent(), (dir.path() / "s.json").string(), ""};
  fill(*saved.agent);
  EXPECT_TRUE(save_session_file(*saved.agent, saved.path));
  saved.old = read_file(saved.path);
  auto [lock, context] = saved.agent->lock_context();
  context.add_message(llm::UserMessage{std::string(bytes, 'x')});
  return saved;
}

TEST(SessionFile, AFailingWriteKeepsTheOldFile) {
  TempDir dir;
  auto [agent, path, old] = saved_then_grown(dir, 4096);
  {
    FileSizeLimit limit(1024);
    auto saved = save_session_file(*agent, path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Session error: File too large (os error 27): '" + path + "'");
  }
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Holds the thread that writes past a file size limit inside that write, until let go: the system signals the
// writing thread (SIGXFSZ), and the handler waits on a pipe. The limit and the handler are the process's; both
// are put back when let go.
class PauseAtFileSizeLimit {
 public:
  explicit PauseAtFileSizeLimit(rlim_t bytes) {
    (void)!::pipe(paused_);
    (void)!::pipe(release_);
    paused_writer_ = paused_[1];
    release_reader_ = release_[0];
    held_ = 0;
    struct sigaction action {};
    action.sa_handler = &hold;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, &saved_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~PauseAtFileSizeLimit() {
    let_go();
    for (const int fd : {paused_[0], paused_[1], release_[0], release_[1]}) ::close(fd);
  }

  // Waits until a thread is held, or until `done()` is signalled by another way out (see `wake`); true when held.
  bool wait_until_held() {
    char byte = 0;
    while (::read(paused_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return held_ != 0;
  }
  // Ends a wait_until_held that would otherwise wait for good (the save ended without being held).
  void wake() {
    const char byte = 0;
    (void)!::write(paused_[1], &byte, 1);
  }
  // Puts the limit and the handler back, then lets the held thread go on.
  void let_go() {
    if (let_go_) return;
    let_go_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    const char byte = 0;
    (void)!::write(release_[1], &byte, 1);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }

 private:
  static void hold(int) {
    held_ = 1;
    char byte = 0;
    (void)!::write(paused_writer_, &byte, 1);
    while (::read(release_reader_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  static inline int paused_writer_ = -1;
  static inline int release_reader_ = -1;
  static inline volatile sig_atomic_t held_ = 0;
  int paused_[2]{};
  int release_[2]{};
  struct sigaction saved_action_ {};
  rlimit saved_limit_{};
  bool let_go_ = false;
};

// A save writes its file without the conversation's lock: held inside the write of a large session, it leaves the
// conversation to another thread, which takes the lock at once and reads the messages. (The write past the limit
// then fails, and the old file stays.)
TEST(SessionFile, ASaveWritesItsFileWithoutTheConversationsLock) {
  TempDir dir;
  auto [agent, path, old] = saved_then_grown(dir, 1 << 20);

  std::optional<Result<void, react::AgentError>> saved;
  bool held = false;
  bool free_while_held = false;
  std::size_t messages_read = 0;
  {
    PauseAtFileSizeLimit pause(64 << 10);
    std::thread saver([&] {
      saved.emplace(save_session_file(*agent, path));
      pause.wake();
    });
    held = pause.wait_until_held();
    if (held) {
      std::thread([&] {
        std::unique_lock lock(agent->context_mutex, std::try_to_lock);
        free_while_held = lock.owns_lock();
        if (free_while_held) messages_read = agent->context.messages.size();
      }).join();
    }
    pause.let_go();
    saver.join();
  }
  ASSERT_TRUE(held) << "the save never wrote past the limit";
  EXPECT_TRUE(free_while_held) << "the save held the conversation's lock while it wrote";
  EXPECT_EQ(messages_read, 6u);
  ASSERT_TRUE(saved && !*saved);
  EXPECT_EQ(saved->error().display(), "Session error: File too large (os error 27): '" + path + "'");
  EXPECT_EQ(read_file(path), old);
}

// `innermost` nested `levels` deep: [[...[innermost]...]].
JsonValue nested(std::size_t levels, JsonValue innermost = 1) {
  for (std::size_t i = 0; i < levels; ++i) {
    JsonValue wrapped = JsonValue::array();
    wrapped.push_back(std::move(innermost));
    innermost = std::move(wrapped);
  }
  return innermost;
}

// A save refuses, before anything is written, a session that a restore would refuse for its depth; up to the limit
// it saves and restores, a number in the arguments beyond a double's range included (which only the ordered tree
// reads). The session context sits one level inside the file, a tool call's arguments four.
TEST(SessionFile, ASaveRefusesWhatARestoreWouldRefuseForItsDepth) {
  enum class Where { context, arguments, arguments_with_1e400 };
  struct Case {
    const char* name;
    Where where;
    std::size_t levels;
    bool saved;
  };
  const Case cases[] = {
      {"context at the limit", Where::context, kSessionFileMaxDepth - 1, true},
      {"context past it", Where::context, kSessionFileMaxDepth, false},
      {"arguments at the limit", Where::arguments, kSessionFileMaxDepth - 4, true},
      {"arguments past it", Where::arguments, kSessionFileMaxDepth - 3, false},
      {"arguments with 1e400 at the limit", Where::arguments_with_1e400, kSessionFileMaxDepth - 4, true},
      {"arguments with 1e400 past it", Where::arguments_with_1e400, kSessionFileMaxDepth - 3, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("s.json", "old");
    auto agent = make_agent();
    {
      auto [lock, context] = agent->lock_context();
      if (c.where == Where::context) {
        context.session_context = nested(c.levels);
      } else if (c.where == Where::arguments) {
        context.add_message(llm::AssistantToolCallMessage{"c", "t", nested(c.levels)});
      } else {
        WrittenJson args(nested(c.levels, std::numeric_limits<double>::infinity()),
                         std::string(c.levels, '[') + "1e400" + std::string(c.levels, ']'));
        context.add_message(llm::AssistantToolCallMessage{"c", "t", std::move(args)});
      }
    }
    auto saved = save_session_file(*agent, path);
    auto restored = make_agent();
    if (c.saved) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
      ASSERT_TRUE(load_session_file(*restored, path)) << c.name;
      expect_same(context_of(*restored), context_of(*agent));
      continue;
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().display(), "Session error: recursion limit exceeded: the session would nest deeper than "
                                       "128 levels, which a restore refuses: '" + path + "'") << c.name;
    EXPECT_EQ(read_file(path), "old") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
    // The same session written anyway: a restore refuses it.
    const std::string written = dir.write("written.json", session_document(context_of(*agent)));
    auto read = load_session_file(*restored, written);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().display().starts_with("Session error: recursion limit exceeded at line "))
        << read.error().display();
  }
}

// Runs `work` on a thread of its own that holds no capability, so that even as root it meets file permissions
// as their owner does (capabilities belong to each thread; the save runs on the calling one).
template <class Work>
void without_capabilities(Work work) {
  std::thread([&work] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    ASSERT_EQ(::syscall(SYS_capset, &header, none), 0) << std::strerror(errno);
    work();
  }).join();
}

// Where the directory refuses new files, an existing file the process may write is written in place (its mode
// and other links stay with it); one it may not write, or a new path, is refused naming the path.
TEST(SessionFile, ADirectoryThatRefusesNewFilesGetsTheFileWrittenInPlace) {
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const std::string writable = dir.write("locked/s.json", "old");
  const std::string read_only = dir.write("locked/ro.json", "old");
  const std::string absent = (dir.path() / "locked" / "new.json").string();
  std::filesystem::create_hard_link(writable, dir.path() / "hard.json");
  ASSERT_EQ(::chmod(writable.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0500), 0);
  std::vector<Result<void, react::AgentError>> saved;
  without_capabilities([&] {
    for (const auto& path : {writable, read_only, absent}) saved.push_back(save_session_file(*agent, path));
  });
  ::chmod((dir.path() / "locked").c_str(), 0700);

  ASSERT_EQ(saved.size(), 3u);
  ASSERT_TRUE(saved[0]) << saved[0].error().display();
  EXPECT_EQ(read_file(writable), session_document(context_of(*agent)));
  EXPECT_EQ(read_file((dir.path() / "hard.json").string()), read_file(writable));
  struct stat status {};
  ASSERT_EQ(::stat(writable.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  ASSERT_FALSE(saved[1]);
  EXPECT_EQ(saved[1].error().display(), "Session error: Permission denied (os error 13): '" + read_only + "'");
  EXPECT_EQ(read_file(read_only), "old");
  ASSERT_FALSE(saved[2]);
  EXPECT_EQ(saved[2].error().display(), "Session error: Permission denied (os error 13): '" + absent + "'");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "locked"), {}), 2);
}

// Swaps two names of a directory over and over (one atomic exchange each time) on a thread of its own, until
// destroyed; then leaves `first` under its own name again.
class NameSwapper {
 public:
  NameSwapper(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)), thread_([this] {
          while (!stop_.load()) swapped_ ^= exchange() ? 1 : 0;
        }) {}
  ~NameSwapper() {
    stop_.store(true);
    thread_.join();
    if (swapped_ != 0) exchange();
  }

 private:
  bool exchange() { return ::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0; }

  std::string first_;
  std::string second_;
  int swapped_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The save in place checks the target, then opens it: a FIFO renamed over the target between the two is never
// opened for writing (that open would wait for a reader for good) nor written. The save is refused naming the
// path, the FIFO gets nothing, and the file keeps its old content or gets the whole new one. The saves run until
// one of them met the FIFO at its open; a save that blocks is set free by a reader after a minute without progress.
TEST(SessionFile, ASaveInPlaceNeverBlocksOnWhatWasRenamedOverItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "the names are swapped in a directory the saving thread may not write";
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const std::string target = dir.write("locked/s.json", "old");
  const std::string fifo = (dir.path() / "locked" / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0500), 0);
  const std::string document = session_document(context_of(*agent));
  const std::string met_the_fifo = "Session error: No such device or address (os error 6): '" + target + "'";
  const std::set<std::string> refusals = {met_the_fifo,
                                          "Session error: Permission denied (os error 13): '" + target + "'"};

  std::atomic<int> saves{0};
  std::atomic<bool> give_up{false};
  std::atomic<bool> done{false};
  bool met = false;
  std::vector<std::string> unexpected;
  bool blocked = false;
  {
    std::optional<NameSwapper> swapper(std::in_place, target, fifo);
    std::thread saver([&] {
      without_capabilities([&] {
        for (int i = 0; i < 20000 && !give_up.load(); ++i) {
          auto saved = save_session_file(*agent, target);
          saves.fetch_add(1);
          if (saved) continue;
          const std::string text = saved.error().display();
          if (!refusals.contains(text)) unexpected.push_back(text);
          met = text == met_the_fifo;
          if (met) break;
        }
      });
      done.store(true);
    });
    int seen = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (saves.load() != seen) {
        seen = saves.load();
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::minutes(1)) {
        blocked = true;
        break;
      }
    }
    if (blocked) {
      // With the names still, readers on both let the blocked open through; what it then writes is read away.
      give_up.store(true);
      swapper.reset();
      std::vector<int> readers;
      for (const auto& name : {target, fifo}) readers.push_back(::open(name.c_str(), O_RDONLY | O_NONBLOCK));
      while (!done.load()) {
        char buffer[4096];
        for (const int reader : readers) {
          if (reader >= 0) static_cast<void>(::read(reader, buffer, sizeof buffer));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (const int reader : readers) {
        if (reader >= 0) ::close(reader);
      }
    }
    saver.join();
  }
  ::chmod((dir.path() / "locked").c_str(), 0700);

  EXPECT_FALSE(blocked) << "a save blocked opening the FIFO in place of its target";
  EXPECT_TRUE(met) << saves.load() << " saves, none met the FIFO at its open";
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  const std::string kept = read_file(target);
  EXPECT_TRUE(kept == "old" || kept == document) << kept.size() << " bytes";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written";
  ::close(reader);
}

TEST(SessionFile, SavingThroughALinkReplacesTheFileItNames) {
  TempDir dir;
  auto agent = make_agent();
  fill(*agent);
  const std::string target = dir.write("data/real.json", "old");
  const auto link = dir.path() / "link.json";
  std::filesystem::create_symlink("data/real.json", link);
  ASSERT_TRUE(save_session_file(*agent, link.string()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(target), session_document(context_of(*agent)));
}

}  // namespace
}  // namespace tryx::agent
