// The HTTP client of the vendor clients: libcurl transfers on the blocking pool, awaitable and cancellable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace tryx::llm {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // always POSTed
};

// How a transfer ended, as the vendor clients need to tell it apart.
enum class HttpOutcomeKind {
  Responded,     // a response head arrived (then see body_ok)
  SendFailed,    // no response head: bad URL, no connection, TLS, the deadline
  NotBuilt,      // the request was refused before sending (a header value that would end its line)
  Cancelled,     // the awaiting coroutine was cancelled; the transfer is being aborted
};

struct HttpOutcome {
  HttpOutcomeKind kind = HttpOutcomeKind::SendFailed;
  long status = 0;
  std::string body;
  bool body_ok = false;  // the whole body was read
  // Failure text: "error sending request for url (...)", "builder error", "request or response body error".
  std::string error_text;
  std::chrono::steady_clock::time_point head_at{};
};

// Receives the body of a streamed 2xx response on the transfer's thread; may block (that is the
// backpressure). end() runs once, with the failure text when reading failed.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // False stops reading: the transfer is aborted and end() is not called.
  virtual bool piece(std::string_view bytes) = 0;
  virtual void end(std::optional<std::string> failure) = 0;
  // Polled while the transfer waits for data: true aborts it (end() is then not called).
  virtual bool abandoned() const { return false; }
};

// One per vendor client; shares connections, DNS and TLS sessions between its transfers; safe for
// concurrent use. Proxies come from the usual environment variables, CA certificates from the system store.
class HttpClient {
 public:
  // The total deadline runs from the start of a request until its body has been read completely.
  // Aborts with "Failed to create HTTP client" when libcurl cannot be set up.
  static std::shared_ptr<HttpClient> create(std::chrono::milliseconds total_timeout);
  virtual ~HttpClient() = default;

  // A whole exchange: the response head and the whole body.
  virtual asio::awaitable<HttpOutcome> post(HttpRequest request) = 0;

  // A streamed exchange. Completes when the head has arrived: for a 2xx status at once (body and
  // body_ok unset), and `sink` then receives the body on the transfer's own thread; for any other status
  // after the whole body has been read (into `body`; the sink is never called). On SendFailed and
  // Cancelled the sink is never called either.
  virtual asio::awaitable<HttpOutcome> post_streamed(HttpRequest request, std::shared_ptr<HttpBodySink> sink) = 0;
};

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

}  // namespace tryx::llm
