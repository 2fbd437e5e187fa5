// Status lines and body starts for error texts, and the header lookup of a response.
#include <cctype>

#include "common/utf8.hpp"
#include "http/client.hpp"

namespace tryx::http {
namespace {

// Turns raw response data into readable text and finds headers for callers. A status code is
// looked up in a fixed table, a body start is cut at a byte limit and made valid UTF-8, and header
// names are compared through one shared ASCII-style helper. The functions keep no state between
// calls and do not depend on each other's order.
struct StatusPhrase {
  long code;
  const char* phrase;
};

constexpr StatusPhrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The length check comes first, so the loop may index b with a's positions.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char other than EOF, which a byte
    // above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Scans the table from the start: 404 gives "404 Not Found", while 299 has no entry and falls
// through to the last return.
std::string status_text(long status) {
  for (const auto& entry : kPhrases) {
    if (entry.code == status) return std::to_string(status) + " " + entry.phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

// With limit 4 and the 6 bytes of "abc€", body[4] is a continuation byte, so the cut moves to 3
// and the result is "abc [... 6 bytes in all]".
std::string shown_body(std::string_view body, std::size_t limit) {
  std::string text;
  if (body.size() <= limit) {
    append_utf8_lossy(text, body);
    return text;
  }
  // Back off over continuation bytes, so that the cut never splits a character into a replacement.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  append_utf8_lossy(text, body.substr(0, cut));
  text += " [... " + std::to_string(body.size()) + " bytes in all]";
  return text;
}

// The first matching field wins when a name is repeated. The view points into this Outcome's
// headers, so it must not outlive them.
std::optional<std::string_view> Outcome::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace tryx::http
