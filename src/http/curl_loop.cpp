// The event loop of the two multi handles: libcurl's socket and timer callbacks mapped onto Asio waits and a
// timer per handle.
#include "http/curl_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "common/descriptors.hpp"
#include "common/env_setting.hpp"
#include "common/process_stamp.hpp"
#include "common/runtime.hpp"

namespace tryx::http::detail {
namespace {

void fatal_setup_failure() {
  std::fputs("Failed to create HTTP client\n", stderr);
  std::abort();
}

// Held while the loop is built. Leaked, and renewed in a forked copy: a thread of the parent's may have held it at
// the fork, and would never let go there.
std::mutex* loop_mutex = new std::mutex();
std::atomic<CurlLoop*> current_loop{nullptr};

// In a forked child the parent's loop is left alone (its sockets and strand belong to the parent) and
// a fresh one is built on first use.
void forget_loop_in_copy() noexcept {
  current_loop.store(nullptr);
  loop_mutex = new std::mutex();
}

// Held while libcurl sets itself up for the process (curl_global_init), and by the fork handler around a fork.
// libcurl guards that set-up with a spin lock of its own, which a copy forked in its middle would find held for
// good: the copy's first transfer would spin there. A fork so waits for a set-up under way (it reads settings
// only: the environment, OpenSSL's configuration, the TLS key log file).
std::mutex global_setup_mutex;

void hold_global_setup() noexcept { global_setup_mutex.lock(); }
void let_go_of_global_setup() noexcept { global_setup_mutex.unlock(); }

void renew_in_copy() noexcept {
  global_setup_mutex.unlock();
  forget_loop_in_copy();
}

constexpr ForkRenewal kRenewal{
    .before = &hold_global_setup, .in_parent = &let_go_of_global_setup, .in_copy = &renew_in_copy};

// Installed as the module is loaded (see ForkStep).
[[maybe_unused]] const bool renewed_in_copies = (renew_after_fork(ForkStep::http_loop, kRenewal), true);

// libcurl's socket for a connection, close-on-exec from its creation.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) ::fcntl(socket, F_SETFD, FD_CLOEXEC);
  return socket;
#endif
}

}  // namespace

void keep_descriptors_in_process(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &CurlLoop::on_lookup_start);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &CurlLoop::shared());
}

struct CurlLoop::Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, Multi& multi, curl_socket_t socket)
      : descriptor(strand, socket), multi(multi), socket(socket) {}
  asio::posix::stream_descriptor descriptor;
  Multi& multi;
  curl_socket_t socket;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool released = false;
};

CurlLoop& CurlLoop::shared() {
  if (CurlLoop* loop = current_loop.load(std::memory_order_acquire)) return *loop;
  std::lock_guard lock(*loop_mutex);
  if (CurlLoop* loop = current_loop.load()) return *loop;
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard setup(global_setup_mutex);
    // Its set-up may open a file (the TLS key log) without a choice of flags.
    const auto inheritable = inheritable_descriptors();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal_setup_failure();
    close_on_exec_since(inheritable);
  });
  // Lives as long as the process: transfers may still be running while static objects are destroyed.
  auto* loop = new CurlLoop();
  current_loop.store(loop, std::memory_order_release);
  return *loop;
}

long CurlLoop::max_host_connections() {
  return static_cast<long>(count_setting("TRYX_LLM_MAX_HOST_CONNECTIONS", kDefaultMaxHostConnections, 1,
                                         kMaxHostConnectionsSetting));
}

CurlLoop::CurlLoop()
    : strand_(asio::make_strand(shared_runtime().workers())), whole_(*this, strand_), streams_(*this, strand_) {
  share_ = curl_share_init();
  if (!share_) fatal_setup_failure();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Idle connections kept for reuse. libcurl's default follows the number of running transfers, so a burst
  // that ends would close nearly all of them and the next burst would connect afresh; a cache smaller than
  // the connections in use would close each one as its transfer ends.
  const long bound = max_host_connections();
  set_up(whole_, std::max(256L, bound));
  curl_multi_setopt(whole_.handle, CURLMOPT_MAX_HOST_CONNECTIONS, bound);
  set_up(streams_, 256L);
}

void CurlLoop::set_up(Multi& multi, long max_connects) {
  // A multi handle opens a socket pair (or an eventfd) of its own to be woken by, with no choice of flags.
  const auto inheritable = inheritable_descriptors();
  multi.handle = curl_multi_init();
  close_on_exec_since(inheritable);
  if (!multi.handle) fatal_setup_failure();
  curl_multi_setopt(multi.handle, CURLMOPT_MAXCONNECTS, max_connects);
  curl_multi_setopt(multi.handle, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
  curl_multi_setopt(multi.handle, CURLMOPT_SOCKETDATA, &multi);
  curl_multi_setopt(multi.handle, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
  curl_multi_setopt(multi.handle, CURLMOPT_TIMERDATA, &multi);
}

void CurlLoop::add(CURL* easy, Kind kind, Done done) {
  Multi& multi = kind == Kind::Whole ? whole_ : streams_;
  transfers_[easy] = Running{std::move(done), &multi};
  if (curl_multi_add_handle(multi.handle, easy) != CURLM_OK) {
    Done failed = std::move(transfers_[easy].done);
    transfers_.erase(easy);
    failed(CURLE_FAILED_INIT);
  }
}

void CurlLoop::remove(CURL* easy) {
  auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  Multi* multi = found->second.multi;
  transfers_.erase(found);
  curl_multi_remove_handle(multi->handle, easy);
}

void CurlLoop::unpause(CURL* easy) {
  auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  Multi& multi = *found->second.multi;
  curl_easy_pause(easy, CURLPAUSE_CONT);
  collect_done(multi);
}

int CurlLoop::on_socket(CURL*, curl_socket_t socket, int what, void* multi, void*) {
  auto& m = *static_cast<Multi*>(multi);
  m.loop.watch(m, socket, what);
  return 0;
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* multi) {
  auto* m = static_cast<Multi*>(multi);
  m->timer.cancel();
  if (timeout_ms < 0) return 0;
  // libcurl must not be re-entered from its own callback: even "at once" goes through the strand.
  if (timeout_ms == 0) {
    asio::post(m->loop.strand_, [m] { m->loop.act(*m, CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  m->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  m->timer.async_wait([m](const std::error_code& error) {
    if (!error) m->loop.act(*m, CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int CurlLoop::on_lookup_start(void*, void*, void* loop) {
  auto& self = *static_cast<CurlLoop*>(loop);
  if (!self.lookup_started_with_) self.lookup_started_with_ = inheritable_descriptors();
  return 0;
}

void CurlLoop::watch(Multi& multi, curl_socket_t socket, int what) {
  auto found = watches_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    // libcurl is about to close the socket or park it in its connection cache: stop watching it (the
    // pending waits end as aborted) without closing it.
    if (found == watches_.end()) return;
    found->second->released = true;
    found->second->descriptor.release();
    watches_.erase(found);
    return;
  }
  std::shared_ptr<Watch> watch;
  if (found != watches_.end()) {
    watch = found->second;
  } else {
    try {
      watch = std::make_shared<Watch>(strand_, multi, socket);
    } catch (const std::system_error&) {
      // The socket cannot be watched (it is not a pollable descriptor): libcurl's timeouts end the transfer.
      return;
    }
    watches_.emplace(socket, watch);
  }
  watch->want = what;
  arm(watch);
}

void CurlLoop::arm(const std::shared_ptr<Watch>& watch) {
  arm_direction(watch, CURL_POLL_IN, &Watch::reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  arm_direction(watch, CURL_POLL_OUT, &Watch::writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void CurlLoop::arm_direction(const std::shared_ptr<Watch>& watch, int poll, bool Watch::*pending, int wait_type,
                             int select) {
  if (!(watch->want & poll) || (*watch).*pending) return;
  (*watch).*pending = true;
  auto type = static_cast<asio::posix::descriptor_base::wait_type>(wait_type);
  watch->descriptor.async_wait(type, [this, watch, pending, select](const std::error_code& error) {
    (*watch).*pending = false;
    if (error || watch->released) return;
    act(watch->multi, watch->socket, select);
    if (!watch->released) arm(watch);
  });
}

void CurlLoop::act(Multi& multi, curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi.handle, socket, events, &running);
  if (lookup_started_with_) close_on_exec_since(*std::exchange(lookup_started_with_, std::nullopt));
  collect_done(multi);
}

void CurlLoop::collect_done(Multi& multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: read it first.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    curl_multi_remove_handle(multi.handle, easy);
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    Done done = std::move(found->second.done);
    transfers_.erase(found);
    done(code);
  }
}

}  // namespace tryx::http::detail
