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
// Only http and https URLs are reached; any other scheme fails before sending. Redirects are not followed (a
// 3xx answer is returned as it stands). Requests are POSTs unless they name another method.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace tryx::http {

enum class Method { Post, Get, Delete };

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a POST only
  // Replaces the client's total deadline for this request alone; zero sets none (a long-lived event stream,
  // ended by its owner).
  std::optional<std::chrono::milliseconds> timeout;
  // A whole body (or the body of a non-2xx streamed answer) past this size ends the transfer as a body error.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  Method method = Method::Post;

  static constexpr std::size_t kDefaultMaxBodyBytes = 64u << 20;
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
  bool timed_out = false;  // the deadline passed (with no head: SendFailed; after it: body_ok is false)
  // Failure text: "error sending request for url (...)", "builder error", "request or response body error",
  // "timed out reading the response body" (the deadline passed after the head).
  std::string error_text;
  std::chrono::steady_clock::time_point head_at{};

  // The value of the first header field of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What a body sink may do to its transfer, from any thread and any number of times; a call after the
// transfer has ended does nothing.
class BodyControl {
 public:
  virtual ~BodyControl() = default;
  // Lets a transfer held back by BodySink::full() go on.
  virtual void resume() = 0;
  // Ends the transfer at once; the sink's end() is not called.
  virtual void abort() = 0;
  // Ends the transfer, as abort() does, when its body has not ended within `limit` from now.
  virtual void abort_after(std::chrono::milliseconds limit) = 0;
};

// Receives the body of a streamed 2xx response. Its calls run on the client's event loop, one at a time:
// they must not block (a sink that cannot take more answers full() and resumes the transfer later).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the head has arrived, before any piece.
  virtual void attach(std::shared_ptr<BodyControl> control) = 0;
  // Asked before each piece: true holds the transfer back (nothing more is read from its connection)
  // until the sink calls control->resume().
  virtual bool full() = 0;
  // False ends the transfer: it is aborted and end() is not called.
  virtual bool piece(std::string_view bytes) = 0;
  // Once, when the body has ended, with the failure text when reading failed.
  virtual void end(std::optional<std::string> failure) = 0;
};

// Every client of the process drives its transfers from one event loop on the shared runtime: a waiting
// transfer takes no thread; connections and DNS answers are shared among whole exchanges and, apart, among
// streamed ones, and TLS sessions among all of them. Safe for concurrent use. Proxies come from the usual environment variables, CA certificates from the system store.
class Client {
 public:
  // The total deadline runs from the start of a request until its body has been read completely.
  // Aborts with "Failed to create HTTP client" when libcurl cannot be set up.
  static std::shared_ptr<Client> create(std::chrono::milliseconds total_timeout);
  virtual ~Client() = default;

  // A whole exchange: the response head and the whole body.
  virtual asio::awaitable<Outcome> post(Request request) = 0;

  // A streamed exchange. Completes when the head has arrived: for a 2xx status at once (body and
  // body_ok unset), and `sink` then receives the body; for any other status after the whole body has been
  // read (into `body`; the sink is never called). On SendFailed, NotBuilt and Cancelled the sink is never
  // called either. Cancelling the awaiting coroutine before the head arrives aborts the transfer at once.
  virtual asio::awaitable<Outcome> post_streamed(Request request, std::shared_ptr<BodySink> sink) = 0;
};

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// The start of an answer's body as an error text shows it: its first `limit` bytes (cut before a character
// that would not fit), bytes that are not UTF-8 replaced, and " [... N bytes in all]" when it was cut.
std::string shown_body(std::string_view body, std::size_t limit);

// The URL as it may be shown in error texts and settings: "http://user:****@host/..." for a user part with a
// password, "http://****@host/..." for a user part alone (often a token); any other URL unchanged.
std::string redacted_url(std::string_view url);

}  // namespace tryx::http
