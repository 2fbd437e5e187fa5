// Runs a step in a forked copy of the test process and reads back what the copy reports, with a bound on the wait:
// a copy that hangs (on a lock a thread of the parent's held at the fork) fails the test instead of holding it up.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace tryx::testing {

// Runs `awaitable` to its end on a context of this thread; its value, or nothing when it did not end (it threw, or
// waits for what nothing will bring). Unlike run_awaitable it needs no thread of Asio's process-wide executor, which a
// forked copy of a process that used it has only the parent's dead ones of (asio::use_future completes through it).
template <class T>
std::optional<T> run_here(asio::awaitable<T> awaitable) {
  asio::io_context context(1);
  std::optional<T> result;
  asio::co_spawn(
      context,
      [](asio::awaitable<T> inner, std::optional<T>* out) -> asio::awaitable<void> {
        auto value = co_await std::move(inner);
        out->emplace(std::move(value));
      }(std::move(awaitable), &result),
      asio::detached);
  context.run();
  return result;
}

// Forks; the copy runs `body` and reports its text, the parent runs `after_fork` (when given) and reads the report.
// Nothing when the copy has not ended after 60 s (it is then killed).
inline std::optional<std::string> report_of_forked_copy(const std::function<std::string()>& body,
                                                        const std::function<void()>& after_fork = {}) {
  using namespace std::chrono_literals;
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(ends[0]);
    const std::string text = body();
    const bool written = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  if (after_fork) after_fork();
  ::close(ends[1]);
  std::string text;
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !ended && std::chrono::steady_clock::now() < deadline;) {
    pollfd ready{ends[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got <= 0) {
      ended = true;
    } else {
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(ends[0]);
  if (!ended) ::kill(copy, SIGKILL);
  int status = 0;
  ::waitpid(copy, &status, 0);
  if (!ended) return std::nullopt;
  return text;
}

}  // namespace tryx::testing
