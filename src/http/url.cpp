// Redirect targets resolved with libcurl's URL parser, so that they read exactly as the transfer will; the web
// scheme check of every request's URL.
#include "http/url.hpp"

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace tryx::http {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<ResolvedUrl> resolve_url(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  // Setting a relative URL on a handle that holds `base` resolves it against `base`.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto whole = part(url.get(), CURLUPART_URL, 0);
  auto scheme = part(url.get(), CURLUPART_SCHEME, 0);
  auto host = part(url.get(), CURLUPART_HOST, 0);
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!whole || !scheme || !host || !port) return std::nullopt;
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ResolvedUrl{*whole, *scheme, *scheme + "://" + *host + ":" + *port};
}

bool has_web_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

}  // namespace tryx::http
