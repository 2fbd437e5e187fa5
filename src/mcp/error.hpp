// The errors of the MCP client: TransportError of the stdio transport and McpError of every MCP operation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tryx::mcp {

class TransportError {
 public:
  enum class Kind { Io, Process, NoStdout, NoStdin };

  static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TransportError process(std::string text) { return {Kind::Process, std::move(text)}; }
  static TransportError no_stdout() { return {Kind::NoStdout, {}}; }
  static TransportError no_stdin() { return {Kind::NoStdin, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // "IO error: x", "Process error: x", "No stdout", "No stdin".
  std::string display() const;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class McpError {
 public:
  enum class Kind { Transport, HttpTransport, Protocol, Json, Server, NotInitialized, InitializationFailed, Timeout };

  static McpError transport(TransportError error) { return McpError(Kind::Transport, error.display()); }
  static McpError http_transport(std::string text) { return McpError(Kind::HttpTransport, std::move(text)); }
  static McpError protocol(std::string text) { return McpError(Kind::Protocol, std::move(text)); }
  static McpError json(std::string text) { return McpError(Kind::Json, std::move(text)); }
  static McpError server(std::int32_t code, std::string message) {
    McpError error(Kind::Server, std::move(message));
    error.code_ = code;
    return error;
  }
  static McpError not_initialized() { return McpError(Kind::NotInitialized); }
  static McpError initialization_failed(std::string text) {
    return McpError(Kind::InitializationFailed, std::move(text));
  }
  // A request that got no reply within the client's time limit.
  static McpError timeout(std::string text) { return McpError(Kind::Timeout, std::move(text)); }

  // Marks an error that means the server is gone (its process ended, its session is unknown): only a
  // new connection can serve further requests.
  McpError&& server_gone() && {
    server_gone_ = true;
    return std::move(*this);
  }
  bool is_server_gone() const noexcept { return server_gone_; }
  // Marks a server that answered that it no longer knows the session: it ran nothing, so the same request
  // may go again in a new session.
  McpError&& session_gone() && {
    server_gone_ = true;
    session_gone_ = true;
    return std::move(*this);
  }
  bool is_session_gone() const noexcept { return session_gone_; }

  Kind kind() const noexcept { return kind_; }
  // The detail: the transport's display text, the protocol text, the server's message...
  const std::string& text() const noexcept { return text_; }
  std::int32_t code() const noexcept { return code_; }

  // "Transport error: x", "HTTP transport error: x", "Protocol error: x", "JSON error: x",
  // "Server error: <code> <message>", "Not initialized", "Initialization failed: x", "Request timed out: x".
  std::string display() const;

 private:
  explicit McpError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_ = 0;
  bool server_gone_ = false;
  bool session_gone_ = false;
};

}  // namespace tryx::mcp
