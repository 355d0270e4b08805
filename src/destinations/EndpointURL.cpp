/*
 * Parses endpoint text with curl's URL parser and fills an EndpointURL, refusing text without a
 * scheme or host; the text itself is kept unchanged beside the parts taken from it.
 */
#include "destinations/EndpointURL.h"

#include <curl/curl.h>

#include <charconv>

#include <fmt/format.h>

namespace vog {
namespace {

// Owns the handle, which may be null; a copy would free it twice.
struct CurlURL {
  CURLU* handle = curl_url();
  ~CurlURL() { curl_url_cleanup(handle); }
  // Copies the part out and frees curl's string; none when curl reports the part absent or fails.
  std::optional<std::string> get(CURLUPart part, unsigned flags) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

}  // namespace

Result<EndpointURL> EndpointURL::createWithString(std::string_view text) {
  auto invalid = [&] { return fail(errorDomain(), -1, fmt::format("invalid endpoint URL '{}'", text)); };
  std::string str(text);
  // curl reads up to the first NUL, so text after one would be stored unparsed. The "://" found
  // here also bounds the scheme cut below.
  if (str.find("://") == std::string::npos || str.find('\0') != std::string::npos) return invalid();
  CurlURL url;
  if (url.handle == nullptr) return fail(errorDomain(), -1, "out of memory parsing an endpoint URL");
  // Provider schemes are not curl's; keep the path exactly as written ("//"
  // and dot segments included) so that what we store is what we use.
  if (curl_url_set(url.handle, CURLUPART_URL, str.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return invalid();
  auto scheme = url.get(CURLUPART_SCHEME, 0);
  auto host = url.get(CURLUPART_HOST, 0);
  if (!scheme || scheme->empty() || !host || host->empty()) return invalid();

  EndpointURL endpoint;
  endpoint.text_ = std::move(str);
  // curl lower-cases the scheme; the type rules compare it as written.
  endpoint.scheme_ = endpoint.text_.substr(0, endpoint.text_.find("://"));
  endpoint.host_ = std::move(*host);
  endpoint.user_ = url.get(CURLUPART_USER, CURLU_URLDECODE);
  if (auto port = url.get(CURLUPART_PORT, 0)) {
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), endpoint.port_);
    if (ec != std::errc() || end != port->data() + port->size()) return invalid();
  }
  // Decoded before trailing slashes go, so "/a%20b/" and "/a%20b%2F" both give "/a b", and "//"
  // gives "/".
  std::string path = url.get(CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  if (path.empty()) path = "/";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  endpoint.path_ = std::move(path);
  return endpoint;
}

}  // namespace vog
