// The process's libcurl event loop, driven from the shared runtime: two multi handles, one for whole exchanges
// and one for streams, each with its own connection and DNS cache; TLS sessions are shared by both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

namespace tryx::http::detail {

// Sockets are watched by Asio and libcurl's timeouts run on an Asio timer, so a transfer takes no thread of
// its own while it waits. Every call into libcurl (the easy callbacks of its transfers included) runs on one
// strand of the runtime's workers; the member functions below must be called on that strand.
//
// Whole exchanges and streams run on two multi handles. Whole exchanges open at most max_host_connections()
// connections to one host (TRYX_LLM_MAX_HOST_CONNECTIONS, 100 unless set); the others wait in libcurl for a
// kept-alive one to come free, which always happens, since a whole exchange never waits on its reader.
// Streams are not bounded: a stream holds its connection as long as its reader takes, and a bound shared with
// them could leave a program that holds streams open while it awaits another exchange waiting forever.
class CurlLoop {
 public:
  using Done = std::function<void(CURLcode)>;
  enum class Kind { Whole, Stream };

  static constexpr long kDefaultMaxHostConnections = 100;
  static constexpr long kMaxHostConnectionsSetting = 65536;

  // Built on first use; a forked child builds its own on its first use, since the parent's sockets and
  // threads are not its own.
  static CurlLoop& shared();

  const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }
  // TLS sessions shared by every transfer (connections and DNS answers are shared within each multi handle).
  CURLSH* share() const noexcept { return share_; }

  // Starts a configured easy handle; `done` runs on the strand when it ends, unless remove() came first.
  // The caller keeps the handle until then and cleans it up afterwards.
  void add(CURL* easy, Kind kind, Done done);
  // Ends a transfer at once (its connection is closed, not reused); its `done` never runs.
  void remove(CURL* easy);
  // Lets a transfer that a callback paused go on receiving.
  void unpause(CURL* easy);

  // The bound on whole exchanges' connections to one host: TRYX_LLM_MAX_HOST_CONNECTIONS (1 to
  // kMaxHostConnectionsSetting), else kDefaultMaxHostConnections.
  static long max_host_connections();

  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

 private:
  struct Watch;
  struct Multi {
    Multi(CurlLoop& loop, const asio::strand<asio::any_io_executor>& strand) : loop(loop), timer(strand) {}
    CurlLoop& loop;
    CURLM* handle = nullptr;
    asio::steady_timer timer;
  };
  struct Running {
    Done done;
    Multi* multi;
  };

  CurlLoop();
  void set_up(Multi& multi, long max_connects);

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* multi, void* watch);
  static int on_timer(CURLM* handle, long timeout_ms, void* multi);
  friend void keep_descriptors_in_process(CURL* easy);
  static int on_lookup_start(void* resolver, void* reserved, void* loop);

  void watch(Multi& multi, curl_socket_t socket, int what);
  void arm(const std::shared_ptr<Watch>& watch);
  // One direction of a socket: waits for it when libcurl wants it and no wait is pending yet.
  void arm_direction(const std::shared_ptr<Watch>& watch, int poll, bool Watch::*pending, int wait_type, int select);
  void act(Multi& multi, curl_socket_t socket, int events);
  void collect_done(Multi& multi);

  asio::strand<asio::any_io_executor> strand_;
  Multi whole_;
  Multi streams_;
  CURLSH* share_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Running> transfers_;
  // The inheritable descriptors when a host name's lookup started during the libcurl call under way.
  std::optional<std::vector<int>> lookup_started_with_;
};

// Makes `easy` keep its descriptors to this process: its connections' sockets are close-on-exec from their
// creation (SOCK_CLOEXEC where the platform has it), and what a host name's lookup opens without a choice of flags
// (libcurl's threaded resolver's socket pair) is marked so as soon as the libcurl call that started it returns.
void keep_descriptors_in_process(CURL* easy);

}  // namespace tryx::http::detail
