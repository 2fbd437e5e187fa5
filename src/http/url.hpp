// Redirect targets read against the URL that was asked, the parts that decide where credentials may go, and
// whether a URL names a web scheme at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tryx::http {

struct ResolvedUrl {
  std::string url;     // absolute, as it is to be requested
  std::string scheme;  // lower case
  std::string origin;  // "scheme://host:port", the port always written out
};

// `reference` (a Location value: absolute, or relative to `base`) read against `base`; nothing when either
// does not parse.
std::optional<ResolvedUrl> resolve_url(const std::string& base, const std::string& reference);

// Whether `url` starts with "http://" or "https://" (the scheme in any letter case). A URL without a scheme is
// never guessed at: "api.example.com/v1" would go out over plain HTTP with its credentials.
bool has_web_scheme(std::string_view url);

}  // namespace tryx::http
