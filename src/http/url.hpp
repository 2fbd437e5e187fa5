// Redirect targets read against the URL that was asked, and the parts that decide where credentials may go.
#pragma once

#include <optional>
#include <string>

namespace tryx::http {

struct ResolvedUrl {
  std::string url;     // absolute, as it is to be requested
  std::string scheme;  // lower case
  std::string origin;  // "scheme://host:port", the port always written out
};

// `reference` (a Location value: absolute, or relative to `base`) read against `base`; nothing when either
// does not parse.
std::optional<ResolvedUrl> resolve_url(const std::string& base, const std::string& reference);

}  // namespace tryx::http
