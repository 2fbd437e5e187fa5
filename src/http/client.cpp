// The HTTP client's transfers: one libcurl easy handle per request, run by the process's event loop; the
// awaiting coroutine is completed from there, and its cancellation aborts the transfer.
#include "http/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/curl_loop.hpp"
#include "http/url.hpp"

namespace tryx::http {
namespace {

using Clock = std::chrono::steady_clock;
using detail::CurlLoop;
using detail::keep_descriptors_in_process;

// A response head past this size is refused (libcurl's own limit for one header line).
constexpr std::size_t kMaxHeadBytes = 100 * 1024;
const std::string kBodyTimedOut = "timed out reading the response body: ";

// A header value may not carry line breaks or NUL: it would end the header and start another one.
bool header_value_allowed(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One request from start to end. Lives while the loop runs it (its `done` holds it) and while its awaiting
// coroutine may still be completed; every member is touched on the loop's strand only.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Complete = std::function<void(Outcome)>;

  Transfer(Request request, std::shared_ptr<BodySink> sink, std::chrono::milliseconds timeout, Complete complete)
      : request_(std::move(request)), sink_(std::move(sink)), timeout_(request_.timeout.value_or(timeout)),
        complete_(std::move(complete)) {}

  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  void start();
  // The awaiting coroutine was cancelled: a transfer still waiting for its head ends now.
  void cancel();
  void resume();
  void abort();
  void abort_after(std::chrono::milliseconds limit);

 private:
  class Control;

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);

  bool configure();
  // Ends the transfer before anything was sent.
  void refuse(std::string error_text);
  void add_header_line(std::string_view line);
  void head_complete();
  size_t body(std::string_view bytes);
  void done(CURLcode code);
  // The deadline passed: libcurl does not time out a transfer that still waits for a connection, so the
  // deadline is kept here, for every phase alike.
  void expire();
  void finish(Outcome outcome);
  void stop_running();

  Request request_;
  std::shared_ptr<BodySink> sink_;
  std::chrono::milliseconds timeout_;
  Complete complete_;  // empty once the awaiting coroutine has been completed
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {0};
  bool running_ = false;
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;  // of the latest response head
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  bool head_seen_ = false;
  Clock::time_point head_at_{};
  bool streaming_ = false;  // a 2xx head of a streamed exchange: the body goes to the sink
  bool sink_stopped_ = false;
  bool body_too_large_ = false;
  std::string body_;
  std::unique_ptr<asio::steady_timer> limit_timer_;
  std::unique_ptr<asio::steady_timer> deadline_;
};

class Transfer::Control final : public BodyControl {
 public:
  explicit Control(std::weak_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  void resume() override { on_loop([](Transfer& t) { t.resume(); }); }
  void abort() override { on_loop([](Transfer& t) { t.abort(); }); }
  void abort_after(std::chrono::milliseconds limit) override {
    on_loop([limit](Transfer& t) { t.abort_after(limit); });
  }

 private:
  template <class F>
  void on_loop(F f) {
    asio::post(CurlLoop::shared().strand(), [weak = transfer_, f] {
      if (auto transfer = weak.lock()) f(*transfer);
    });
  }
  std::weak_ptr<Transfer> transfer_;
};

bool Transfer::configure() {
  for (const auto& [name, value] : request_.headers) {
    if (!header_value_allowed(value)) return false;
  }
  easy_ = curl_easy_init();
  if (!easy_) return false;
  for (const auto& [name, value] : request_.headers) headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  // libcurl would otherwise hold larger bodies back waiting for a 100-continue.
  headers_ = curl_slist_append(headers_, "Expect:");

  CURL* easy = easy_;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_SHARE, CurlLoop::shared().share());
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  switch (request_.method) {
    case Method::Post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      break;
    case Method::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  // Only web URLs: another scheme (file, gopher, ...) could read local files or write to any port. A URL
  // without a scheme is refused before this; should one come through, libcurl takes it as https, never http.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  keep_descriptors_in_process(easy);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // A proxy's answer to CONNECT is not the service's response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  return true;
}

void Transfer::refuse(std::string error_text) {
  Outcome outcome;
  outcome.kind = OutcomeKind::NotBuilt;
  outcome.error_text = std::move(error_text);
  finish(std::move(outcome));
}

void Transfer::start() {
  if (!complete_) return;  // cancelled before it reached the loop
  if (!has_web_scheme(request_.url)) {
    refuse("builder error for url (" + redacted_url(request_.url) + "): a scheme is needed, http:// or https://");
    return;
  }
  if (!configure()) {
    refuse("builder error");
    return;
  }
  running_ = true;
  CurlLoop& loop = CurlLoop::shared();
  // A zero deadline is none: the transfer runs until its owner ends it.
  if (timeout_.count() > 0) {
    deadline_ = std::make_unique<asio::steady_timer>(loop.strand(), timeout_);
    deadline_->async_wait([weak = weak_from_this()](const std::error_code& error) {
      if (error) return;
      if (auto transfer = weak.lock()) transfer->expire();
    });
  }
  loop.add(easy_, sink_ ? CurlLoop::Kind::Stream : CurlLoop::Kind::Whole, [self = shared_from_this()](CURLcode code) {
    self->running_ = false;
    self->deadline_.reset();
    self->done(code);
  });
}

void Transfer::expire() {
  if (!running_) return;
  running_ = false;
  CurlLoop::shared().remove(easy_);
  limit_timer_.reset();
  std::snprintf(error_, sizeof error_, "Operation timed out after %lld milliseconds",
                static_cast<long long>(timeout_.count()));
  done(CURLE_OPERATION_TIMEDOUT);
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (t->head_seen_) return line.size();  // trailers
  t->head_bytes_ += line.size();
  if (t->head_bytes_ > kMaxHeadBytes) {
    t->head_too_large_ = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // An interim or redirect response came first: only the last head's fields count.
    t->fields_.clear();
    auto space = line.find(' ');
    t->status_ = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) t->head_complete();
    // The head of an interim answer (100 Continue) ended; the next one starts from nothing.
    t->head_bytes_ = 0;
  } else {
    t->add_header_line(line);
  }
  return line.size();
}

void Transfer::add_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // A line that starts with white space continues the previous field (obsolete line folding).
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    auto more = trim(line);
    if (!more.empty()) fields_.back().second.append(" ").append(more);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

void Transfer::head_complete() {
  if (head_seen_) return;
  head_seen_ = true;
  head_at_ = Clock::now();
  if (!sink_ || status_ < 200 || status_ > 299) return;
  streaming_ = true;
  Outcome started;
  started.kind = OutcomeKind::Responded;
  started.status = status_;
  started.headers = fields_;
  started.head_at = head_at_;
  sink_->attach(std::make_shared<Control>(weak_from_this()));
  finish(std::move(started));
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->body(std::string_view(data, size * count));
}

size_t Transfer::body(std::string_view bytes) {
  // A body without a blank line before it (HTTP/0.9-like answers, other schemes) still has a head.
  head_complete();
  if (!streaming_) {
    if (body_.size() + bytes.size() > request_.max_body_bytes) {
      body_too_large_ = true;
      return 0;
    }
    body_.append(bytes);
    return bytes.size();
  }
  if (sink_stopped_) return 0;
  // The bytes stay with libcurl and come again once the sink resumes the transfer.
  if (sink_->full()) return CURL_WRITEFUNC_PAUSE;
  if (!sink_->piece(bytes)) {
    sink_stopped_ = true;
    return 0;
  }
  return bytes.size();
}

void Transfer::done(CURLcode code) {
  std::string detail = error_[0] ? error_ : curl_easy_strerror(code);
  // A deadline that passes while the body arrives is a time-out, not a body that failed to decode.
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (streaming_) {
    std::shared_ptr<BodySink> sink = std::move(sink_);
    if (sink_stopped_) return;
    if (code == CURLE_OK) {
      sink->end(std::nullopt);
    } else {
      sink->end((timed_out ? kBodyTimedOut : "error decoding response body: ") + detail);
    }
    return;
  }
  Outcome outcome;
  outcome.timed_out = timed_out;
  if (!head_seen_) {
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      outcome.kind = OutcomeKind::NotBuilt;
      outcome.error_text = "builder error: " + detail;
    } else {
      // libcurl 7.x reports a head line past its own limit as running out of memory.
      if (head_too_large_ || code == CURLE_OUT_OF_MEMORY) {
        detail = "response header too large (more than " + std::to_string(kMaxHeadBytes / 1024) + " KiB)";
      }
      outcome.error_text = "error sending request for url (" + redacted_url(request_.url) + "): " + detail;
    }
    finish(std::move(outcome));
    return;
  }
  outcome.kind = OutcomeKind::Responded;
  outcome.status = status_;
  outcome.headers = std::move(fields_);
  outcome.head_at = head_at_;
  outcome.body_ok = code == CURLE_OK;
  if (body_too_large_) {
    outcome.error_text = "request or response body error: response body larger than " +
                         std::to_string(request_.max_body_bytes) + " bytes";
  } else if (!outcome.body_ok) {
    outcome.error_text = (timed_out ? kBodyTimedOut : "request or response body error: ") + detail;
  }
  outcome.body = std::move(body_);
  finish(std::move(outcome));
}

void Transfer::finish(Outcome outcome) {
  if (!complete_) return;
  Complete complete = std::move(complete_);
  complete_ = nullptr;
  complete(std::move(outcome));
}

void Transfer::stop_running() {
  if (running_) {
    running_ = false;
    CurlLoop::shared().remove(easy_);
  }
  limit_timer_.reset();
  deadline_.reset();
  sink_.reset();
}

void Transfer::cancel() {
  if (!complete_) return;  // the head arrived first: the stream's owner ends it
  stop_running();
  Outcome outcome;
  outcome.kind = OutcomeKind::Cancelled;
  finish(std::move(outcome));
}

void Transfer::resume() {
  if (running_) CurlLoop::shared().unpause(easy_);
}

void Transfer::abort() {
  if (streaming_) stop_running();
}

void Transfer::abort_after(std::chrono::milliseconds limit) {
  if (!running_ || !streaming_) return;
  limit_timer_ = std::make_unique<asio::steady_timer>(CurlLoop::shared().strand(), limit);
  limit_timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto transfer = weak.lock()) transfer->abort();
  });
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  asio::awaitable<Outcome> post(Request request) override { return run(std::move(request), nullptr); }

  asio::awaitable<Outcome> post_streamed(Request request, std::shared_ptr<BodySink> sink) override {
    return run(std::move(request), std::move(sink));
  }

 private:
  // Not a coroutine itself: the initiation lambda captures by value, so it must not be a temporary inside a
  // co_await expression (the co_await rule in common/runtime.hpp).
  asio::awaitable<Outcome> run(Request request, std::shared_ptr<BodySink> sink) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [timeout = timeout_, request = std::move(request), sink = std::move(sink)](auto handler) mutable {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          // Keeps the awaiting side's executor busy until the transfer completes it.
          auto work = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
          Transfer::Complete complete = [shared, work](Outcome outcome) {
            asio::post(work, [shared, outcome = std::move(outcome)]() mutable {
              auto slot = asio::get_associated_cancellation_slot(*shared);
              if (slot.is_connected()) slot.clear();
              std::move (*shared)(std::move(outcome));
            });
          };
          auto transfer = std::make_shared<Transfer>(std::move(request), std::move(sink), timeout, std::move(complete));
          const auto& strand = CurlLoop::shared().strand();
          auto slot = asio::get_associated_cancellation_slot(*shared);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Transfer>(transfer), strand](asio::cancellation_type) {
              asio::post(strand, [weak] {
                if (auto t = weak.lock()) t->cancel();
              });
            });
          }
          asio::post(strand, [transfer] { transfer->start(); });
        },
        asio::use_awaitable);
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Client> Client::create(std::chrono::milliseconds total_timeout) {
  return std::make_shared<CurlClient>(total_timeout);
}

}  // namespace tryx::http
