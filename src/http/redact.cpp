// URLs as they may be shown: without the password of their user part.
#include "http/client.hpp"

namespace tryx::http {

std::string redacted_url(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user_part = url.substr(authority, at);
  auto colon = user_part.find(':');
  // A user part without a password is often a token on its own: it is hidden whole.
  std::string shown = colon == std::string_view::npos ? "****" : std::string(user_part.substr(0, colon)) + ":****";
  return std::string(url.substr(0, authority)) + shown + std::string(url.substr(authority + at));
}

}  // namespace tryx::http
