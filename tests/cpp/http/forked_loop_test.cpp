// A copy forked while a thread of the parent's builds the process's HTTP loop builds a loop of its own, also when that
// thread was reporting an unusable setting at the fork: the copy finds neither the loop's build lock nor the lock of
// the settings' reports held. A process of its own: the loop is built, and a setting reported, once per process.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "forked_copy.hpp"
#include "http/curl_loop.hpp"

namespace tryx::http {
namespace {

using namespace std::chrono_literals;

// Standard error as a pipe that stays full, so that a report written to it blocks, until drain() reads it.
class StalledStandardError {
 public:
  StalledStandardError() {
    saved_ = ::dup(2);
    if (saved_ < 0 || ::pipe2(ends_, O_CLOEXEC) != 0 || ::dup2(ends_[1], 2) != 2) return;
    ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(ends_[1], filler.data(), filler.size()) > 0) {
    }
    // A pipe takes a last write smaller than a page, if it has room for one.
    while (::write(ends_[1], ".", 1) > 0) {
    }
    // Standard error shares the flags: writes to it wait for room again.
    ::fcntl(ends_[1], F_SETFL, 0);
    ::close(ends_[1]);
    ends_[1] = -1;
    ready_ = true;
  }
  ~StalledStandardError() {
    restore();
    if (ends_[0] >= 0) ::close(ends_[0]);
  }

  bool ready() const { return ready_; }

  // Reads the pipe until its last writer has closed it (see restore), and returns what came after the filler.
  std::string drain() {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(ends_[0], chunk, sizeof chunk)) != 0;) {
      if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.substr(std::min(text.find_first_not_of('.'), text.size()));
  }

  // Standard error as it was; the pipe then ends once forked copies that share it have ended.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
  bool ready_ = false;
};

// True while the thread is blocked writing to file descriptor `fd` (its system call and first argument, as
// /proc shows them).
bool writing_to(pid_t thread, int fd) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  std::string first;
  file >> number >> first;
  std::ostringstream expected;
  expected << "0x" << std::hex << fd;
  return file && number == SYS_write && first == expected.str();
}

TEST(ForkedCopy, BuildsAnHttpLoopOfItsOwnWhileAThreadOfTheParentsBuildsOneAndReportsASetting) {
  ASSERT_EQ(::setenv("TRYX_LLM_MAX_HOST_CONNECTIONS", "lots", 1), 0);
  StalledStandardError standard_error;
  ASSERT_TRUE(standard_error.ready());

  // The builder stops in the middle of the loop's build, writing the setting's report.
  std::atomic<pid_t> builder_id{0};
  std::thread builder([&builder_id] {
    builder_id.store(static_cast<pid_t>(::gettid()));
    detail::CurlLoop::shared();
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (builder_id.load() == 0 || !writing_to(builder_id.load(), 2)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the builder never wrote its report";
    std::this_thread::sleep_for(10ms);
  }
  // Standard error is read a moment after the fork begins: a fork that waits for the report goes on then, one that
  // does not has made its copy with the report's lock and the loop's build lock held.
  std::string reports;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    reports = standard_error.drain();
  });
  const std::optional<std::string> reported = tryx::testing::report_of_forked_copy([] {
    detail::CurlLoop::shared();
    return std::string("built");
  });
  builder.join();
  standard_error.restore();
  reader.join();

  ASSERT_TRUE(reported.has_value()) << "the copy hung building its loop";
  EXPECT_EQ(*reported, "built");
  // Reported once: the copy found the report made.
  EXPECT_EQ(reports,
            "tryx: TRYX_LLM_MAX_HOST_CONNECTIONS=\"lots\" is not a whole number in the range 1 to 65536; using 100\n");
}

}  // namespace
}  // namespace tryx::http
