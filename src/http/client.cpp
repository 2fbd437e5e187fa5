// libcurl transfers: one easy transfer per request on the blocking pool, sharing connections through a share
// handle; cancellation aborts the transfer from its progress callback.
#include "http/client.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "common/runtime.hpp"

namespace tryx::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("Failed to create HTTP client\n", stderr);
      std::abort();
    }
  });
}

// A header value may not carry line breaks or NUL: it would end the header and start another one.
bool header_value_allowed(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// What one transfer does with what arrives; runs on the transfer's thread.
struct Transfer {
  const Request* request = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(long status)> on_head;           // the final response head
  std::function<bool(std::string_view)> on_body;      // body bytes; false stops the transfer
  std::function<bool()> abandoned;                    // polled; true stops the transfer
  long pending_status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response head
  bool head_seen = false;
  Clock::time_point head_at{};

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // An interim or redirect response came first: only the last head's fields count.
      t->headers.clear();
      auto space = line.find(' ');
      t->pending_status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    } else if (!t->head_seen && !line.empty() && line != "\r\n" && line != "\n") {
      t->add_header_line(line);
    } else if ((line == "\r\n" || line == "\n") && t->pending_status >= 200 && !t->head_seen) {
      t->head_seen = true;
      t->head_at = Clock::now();
      if (t->on_head) t->on_head(t->pending_status);
    }
    return size * count;
  }

  void add_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto trim = [](std::string_view text) {
      auto first = text.find_first_not_of(" \t");
      if (first == std::string_view::npos) return std::string_view{};
      return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    // A line that starts with white space continues the previous field (obsolete line folding).
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      auto more = trim(line);
      if (!more.empty()) headers.back().second.append(" ").append(more);
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->head_seen) {
      t->head_seen = true;
      t->head_at = Clock::now();
      if (t->on_head) t->on_head(t->pending_status);
    }
    if (t->on_body && !t->on_body(std::string_view(data, size * count))) return 0;
    return size * count;
  }

  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled->load(std::memory_order_relaxed)) return 1;
    return t->abandoned && t->abandoned() ? 1 : 0;
  }
};

class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    global_init();
    share_ = curl_share_init();
    if (!share_) {
      std::fputs("Failed to create HTTP client\n", stderr);
      std::abort();
    }
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlClient() override { curl_share_cleanup(share_); }

  asio::awaitable<Outcome> post(Request request) override {
    auto self = shared_from_this();
    co_return co_await run(std::move(request), nullptr);
  }

  asio::awaitable<Outcome> post_streamed(Request request, std::shared_ptr<BodySink> sink) override {
    auto self = shared_from_this();
    co_return co_await run(std::move(request), std::move(sink));
  }

 private:
  // Shared between the awaiting coroutine, its cancellation slot and the transfer thread.
  struct Operation {
    std::atomic<bool> completed{false};
    std::atomic<bool> cancelled{false};
    std::function<void(Outcome)> complete;

    // Completes the awaiting coroutine once; later calls are ignored.
    bool finish(Outcome outcome) {
      if (completed.exchange(true)) return false;
      // Moved out so that the awaiting side's executor is released as soon as it has been completed.
      auto done = std::move(complete);
      done(std::move(outcome));
      return true;
    }
  };

  // Not a coroutine itself: the initiation lambda must not be a temporary inside a co_await expression,
  // which GCC 12 destroys twice.
  asio::awaitable<Outcome> run(Request request, std::shared_ptr<BodySink> sink) {
    auto self = shared_from_this();
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [self, request = std::move(request), sink = std::move(sink)](auto handler) mutable {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto op = std::make_shared<Operation>();
          // Keeps the awaiting side's executor busy until the transfer completes it.
          auto work = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
          op->complete = [shared, work](Outcome outcome) {
            asio::post(work, [shared, outcome = std::move(outcome)]() mutable {
              auto slot = asio::get_associated_cancellation_slot(*shared);
              if (slot.is_connected()) slot.clear();
              std::move (*shared)(std::move(outcome));
            });
          };
          auto slot = asio::get_associated_cancellation_slot(*shared);
          if (slot.is_connected()) {
            std::weak_ptr<Operation> weak = op;
            slot.assign([weak](asio::cancellation_type) {
              auto o = weak.lock();
              if (!o || o->completed.load()) return;
              o->cancelled.store(true);
              Outcome outcome;
              outcome.kind = OutcomeKind::Cancelled;
              o->finish(std::move(outcome));
            });
          }
          asio::post(shared_runtime().blocking(), [self, op, request = std::move(request), sink]() mutable {
            self->perform(request, *op, sink);
          });
        },
        asio::use_awaitable);
  }

  void perform(const Request& request, Operation& op, const std::shared_ptr<BodySink>& sink) {
    Outcome outcome;
    for (const auto& [name, value] : request.headers) {
      if (!header_value_allowed(value)) {
        outcome.kind = OutcomeKind::NotBuilt;
        outcome.error_text = "builder error";
        op.finish(std::move(outcome));
        return;
      }
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      outcome.kind = OutcomeKind::NotBuilt;
      outcome.error_text = "builder error";
      op.finish(std::move(outcome));
      return;
    }
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // libcurl would otherwise hold larger bodies back waiting for a 100-continue.
    headers = curl_slist_append(headers, "Expect:");

    char error_buffer[CURL_ERROR_SIZE] = {0};
    Transfer transfer;
    transfer.request = &request;
    transfer.cancelled = &op.cancelled;
    bool streaming_body = false;
    transfer.on_head = [&](long status) {
      if (sink && status >= 200 && status <= 299) {
        streaming_body = true;
        Outcome started;
        started.kind = OutcomeKind::Responded;
        started.status = status;
        started.headers = transfer.headers;
        started.head_at = transfer.head_at;
        // A consumer that was cancelled meanwhile gets no stream: stop reading too.
        if (!op.finish(std::move(started))) op.cancelled.store(true);
      }
    };
    bool sink_stopped = false;
    transfer.abandoned = [&] {
      if (!streaming_body || !sink->abandoned()) return false;
      sink_stopped = true;
      return true;
    };
    transfer.on_body = [&](std::string_view bytes) {
      if (!streaming_body) {
        outcome.body.append(bytes);
        return true;
      }
      sink_stopped = !sink->piece(bytes);
      return !sink_stopped;
    };

    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(timeout_).count()));
    // Only web URLs: another scheme (file, gopher, ...) could read local files or write to any port.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // A proxy's answer to CONNECT is not the service's response head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (streaming_body) {
      if (sink_stopped) return;
      if (code == CURLE_OK) {
        sink->end(std::nullopt);
      } else {
        sink->end("error decoding response body: " + detail);
      }
      return;
    }
    if (!transfer.head_seen) {
      if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        outcome.kind = OutcomeKind::NotBuilt;
        outcome.error_text = "builder error: " + detail;
      } else {
        outcome.error_text = "error sending request for url (" + request.url + "): " + detail;
      }
      op.finish(std::move(outcome));
      return;
    }
    outcome.kind = OutcomeKind::Responded;
    outcome.status = transfer.pending_status;
    outcome.headers = std::move(transfer.headers);
    outcome.head_at = transfer.head_at;
    outcome.body_ok = code == CURLE_OK;
    if (!outcome.body_ok) outcome.error_text = "request or response body error: " + detail;
    op.finish(std::move(outcome));
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::chrono::milliseconds timeout_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

}  // namespace

std::shared_ptr<Client> Client::create(std::chrono::milliseconds total_timeout) {
  return std::make_shared<CurlClient>(total_timeout);
}

}  // namespace tryx::http
