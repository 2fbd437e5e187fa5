// Display texts of the MCP client's errors.
#include "mcp/error.hpp"

namespace tryx::mcp {

// Both display() methods build their text on each call by switching on the kind, joining a fixed
// prefix to the stored detail, or giving a fixed phrase alone where the factory stores no detail.
std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Process:
      return "Process error: " + text_;
    case Kind::NoStdout:
      return "No stdout";
    case Kind::NoStdin:
      return "No stdin";
  }
  return text_;
}

std::string McpError::display() const {
  switch (kind_) {
    case Kind::Transport:
      // text_ is already a TransportError's display text, so prefixes stack: "Transport error: IO
      // error: x".
      return "Transport error: " + text_;
    case Kind::HttpTransport:
      return "HTTP transport error: " + text_;
    case Kind::Protocol:
      return "Protocol error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::Server:
      // Code -32601 with message "x" gives "Server error: -32601 x".
      return "Server error: " + std::to_string(code_) + " " + text_;
    case Kind::NotInitialized:
      return "Not initialized";
    case Kind::InitializationFailed:
      return "Initialization failed: " + text_;
    case Kind::Timeout:
      return "Request timed out: " + text_;
  }
  // Reached only when kind_ matches no enumerator, since every case returns.
  return text_;
}

}  // namespace tryx::mcp
