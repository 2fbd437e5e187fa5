// The process's HTTP client: awaitable, cancellable POSTs over libcurl, for the LLM vendor clients and the
// MCP HTTP transport.
//
//   auto client = tryx::http::Client::create(std::chrono::seconds(120));
//   tryx::http::Request request{"https://host/v1/chat/completions", {{"Content-Type", "application/json"}}, body};
//   tryx::http::Outcome outcome = co_await client->post(std::move(request));
//   if (outcome.kind == tryx::http::OutcomeKind::Responded && outcome.status == 200) {
//     auto session = outcome.header("mcp-session-id");  // any letter case
//   }
//
// Only http and https URLs are reached, redirects included; any other scheme fails before sending.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace tryx::http {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // always POSTed
  // Replaces the client's total deadline for this request alone.
  std::optional<std::chrono::milliseconds> timeout;
};

// How a transfer ended, as callers need to tell it apart.
enum class OutcomeKind {
  Responded,  // a response head arrived (then see body_ok)
  SendFailed, // no response head: no connection, TLS, the deadline
  NotBuilt,   // refused before anything was sent: a URL that does not parse, a scheme other than http(s),
              // a header value that would end its line
  Cancelled,  // the awaiting coroutine was cancelled; the transfer is being aborted
};

struct Outcome {
  OutcomeKind kind = OutcomeKind::SendFailed;
  long status = 0;
  // The final response's header fields in arrival order, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_ok = false;  // the whole body was read
  // Failure text: "error sending request for url (...)", "builder error", "request or response body error".
  std::string error_text;
  std::chrono::steady_clock::time_point head_at{};

  // The value of the first header field of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body of a streamed 2xx response on the transfer's thread; may block (that is the
// backpressure). end() runs once, with the failure text when reading failed.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False stops reading: the transfer is aborted and end() is not called.
  virtual bool piece(std::string_view bytes) = 0;
  virtual void end(std::optional<std::string> failure) = 0;
  // Polled while the transfer waits for data: true aborts it (end() is then not called).
  virtual bool abandoned() const { return false; }
};

// Shares connections, DNS and TLS sessions between its transfers; safe for concurrent use. Proxies come
// from the usual environment variables, CA certificates from the system store.
class Client {
 public:
  // The total deadline runs from the start of a request until its body has been read completely.
  // Aborts with "Failed to create HTTP client" when libcurl cannot be set up.
  static std::shared_ptr<Client> create(std::chrono::milliseconds total_timeout);
  virtual ~Client() = default;

  // A whole exchange: the response head and the whole body.
  virtual asio::awaitable<Outcome> post(Request request) = 0;

  // A streamed exchange. Completes when the head has arrived: for a 2xx status at once (body and
  // body_ok unset), and `sink` then receives the body on the transfer's own thread; for any other status
  // after the whole body has been read (into `body`; the sink is never called). On SendFailed, NotBuilt and
  // Cancelled the sink is never called either.
  virtual asio::awaitable<Outcome> post_streamed(Request request, std::shared_ptr<BodySink> sink) = 0;
};

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

}  // namespace tryx::http
