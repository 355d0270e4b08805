#include "destinations/amazondrive/AmazonDriveRequest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "destinations/amazondrive/AmazonDriveErrorResult.h"
#include "destinations/amazondrive/AmazonDriveSettings.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPFormEncoding.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

namespace {

std::mutex gSleeperMutex;
AmazonDriveRequest::Sleeper gSleeper;

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

std::string headersDescription(const HTTPHeaderMap& headers) {
  std::string out = "{";
  for (const auto& [key, value] : headers) out += fmt::format(" {} = {};", key, value);
  return out + " }";
}

// The path of an absolute URL as written: from the first "/" after the host
// up to the query.
std::string urlPath(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  std::size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// r uniform over 0 .. 2^k - 1.
std::uint32_t drawBackoff(int k) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, (1u << k) - 1)(generator);
}

}  // namespace

std::string AmazonDriveRequest::errorDomain() { return std::string(kAmazonDriveErrorDomain); }

void AmazonDriveRequest::setSleeperForTesting(Sleeper sleeper) {
  std::lock_guard lock(gSleeperMutex);
  gSleeper = std::move(sleeper);
}

void AmazonDriveRequest::sleepFor(double seconds) {
  Sleeper sleeper;
  {
    std::lock_guard lock(gSleeperMutex);
    sleeper = gSleeper;
  }
  if (sleeper) {
    sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

AmazonDriveRequest::AmazonDriveRequest(std::string method, std::string url, std::string refreshToken,
                                       AmazonDriveDelegate& amazonDriveDelegate,
                                       DataTransferDelegate* dataTransferDelegate)
    : method_(std::move(method)),
      url_(std::move(url)),
      refreshToken_(std::move(refreshToken)),
      amazonDriveDelegate_(amazonDriveDelegate),
      dataTransferDelegate_(dataTransferDelegate) {}

void AmazonDriveRequest::setRequestHeader(std::string_view value, std::string_view key) {
  extraRequestHeaders_.insert_or_assign(std::string(key), std::string(value));
}

Result<Bytes> AmazonDriveRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  int k = kInitialBackoffExponent;
  int unaskedRetries = 0;
  const bool contentPut = method_ == "PUT" && urlPath(url_).find("trash/") == std::string::npos;
  for (;;) {
    auto attempt = dataOnce();
    if (attempt) return attempt;
    Error error = std::move(attempt.error());
    if (error.isErrorWithDomain(kAmazonDriveErrorDomain, ErrorCode::NotFound)) return fail(std::move(error));

    const bool retryable = error.isTransientError() || (contentPut && error.code() == 409);
    const bool tokenExpired =
        error.isErrorWithDomain(kAmazonDriveErrorDomain, 401) ||
        (error.code() == 400 && error.localizedDescription().find("Token has expired") != std::string::npos);
    const bool unasked = tokenExpired || error.isErrorWithDomain(kAmazonDriveErrorDomain, 500) ||
                         error.isErrorWithDomain(kAmazonDriveErrorDomain, 429);
    if (unasked && ++unaskedRetries > kMaximumUnaskedRetries) {
      LogDetail("giving up {} {} after {} retries: {}", method_, url_, kMaximumUnaskedRetries,
                error.localizedDescription());
      return fail(std::move(error));
    }
    if (tokenExpired) {
      auto token = requestAccessToken();
      if (!token) {
        LogError("failed to get new access token: {}", token.error().localizedDescription());
        return fail(token.error());
      }
      amazonDriveDelegate_.amazonDriveDidChangeAccessToken(*token, refreshToken_);
    } else if (!unasked) {
      if (!(retryable && delegate != nullptr && delegate->targetConnectionShouldRetryOnTransientError(error))) {
        LogDebug("requested failed and no retry requested: {} {}: {}", method_, url_, error.localizedDescription());
        return fail(std::move(error));
      }
    }
    if (retryable) {
      std::uint32_t r = drawBackoff(k);
      k = std::min(k + 1, kMaximumBackoffExponent);
      double pause = r < 2 ? 2.0 : static_cast<double>(r);
      LogDetail("sleeping for {:.1f} seconds before retrying", pause);
      sleepFor(pause);
    }
    LogDetail("retrying {} {}: {}", method_, url_, error.localizedDescription());
  }
}

Result<Bytes> AmazonDriveRequest::dataOnce() {
  std::optional<std::string> accessToken = amazonDriveDelegate_.amazonDriveAccessTokenForRefreshToken(refreshToken_);
  if (!accessToken) {
    auto token = requestAccessToken();
    if (!token) return fail(token.error());
    amazonDriveDelegate_.amazonDriveDidChangeAccessToken(*token, refreshToken_);
    accessToken = std::move(*token);
  }
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
  connection->setMaximumResponseLength(kMaximumResponseLength);
  if (requestBody_) connection->setRequestHeader(fmt::format("{}", requestBody_->size()), "Content-Length");
  for (const auto& [key, value] : extraRequestHeaders_) connection->setRequestHeader(value, key);
  connection->setRequestHeader(fmt::format("Bearer {}", *accessToken), "Authorization");
  auto response = requestBody_ ? connection->executeRequestWithBody(*requestBody_) : connection->executeRequest();
  if (!response) return fail(response.error());
  httpResponseCode_ = connection->responseCode();
  responseHeaders_ = connection->responseHeaders();
  if (httpResponseCode_ >= 200 && httpResponseCode_ <= 299) {
    LogDebug("HTTP {}; returning response length={}", httpResponseCode_, response->size());
    return response;
  }
  LogDebug("http response headers: {}", withoutLineBreaks(headersDescription(responseHeaders_)));
  LogDebug("http response body: {}",
           withoutLineBreaks(std::string_view(reinterpret_cast<const char*>(response->data()), response->size())));
  AmazonDriveErrorResult result(fmt::format("{} {}", method_, url_), urlPath(url_), *response,
                                connection->responseHeaderForKey("Content-Type"), httpResponseCode_);
  LogDebug("{} {} error: {}", method_, url_, result.error().localizedDescription());
  return fail(result.error());
}

Result<std::string> AmazonDriveRequest::requestAccessToken() {
  LogDebug("requesting access token");
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(AmazonDriveSettings::tokenURL(),
                                                                                 "POST", nullptr);
  connection->setRequestHostHeader();
  connection->setRFC822DateRequestHeader();
  // The form's own content type, which the token endpoint reads the body by.
  connection->setRequestHeader("application/x-www-form-urlencoded", "Content-Type");
  const std::string form = HTTPFormEncoding::wwwFormURLEncodedString({
      {"client_id", AmazonDriveSettings::clientId()},
      {"client_secret", AmazonDriveSettings::clientSecret()},
      {"grant_type", std::string("refresh_token")},
      {"refresh_token", refreshToken_},
  });
  auto response = connection->executeRequestWithBody(
      std::span(reinterpret_cast<const std::uint8_t*>(form.data()), form.size()));
  if (!response) return fail(response.error());
  const std::int32_t status = connection->responseCode();
  std::string_view text(reinterpret_cast<const char*>(response->data()), response->size());
  if (status == 200) {
    auto doc = JSON::JSONValue(text);
    if (!doc) return fail(doc.error());
    if (doc->is_object() && doc->contains("expires_in"))
      LogDebug("accessToken expires in {}", (*doc)["expires_in"].dump());
    if (!doc->is_object() || !doc->contains("access_token") || !(*doc)["access_token"].is_string() ||
        (*doc)["access_token"].get<std::string>().empty())
      return fail(kAmazonDriveErrorDomain, ErrorCode::General, "no access_token in Amazon Cloud Drive token response");
    return (*doc)["access_token"].get<std::string>();
  }
  auto contentType = connection->responseHeaderForKey("Content-Type");
  if (contentType && contentType->starts_with("application/json")) {
    auto doc = JSON::JSONValue(text);
    if (doc) {
      LogDebug("response JSON: {}", withoutLineBreaks(doc->dump()));
      if (doc->is_object() && doc->contains("error") && (*doc)["error"] == "invalid_grant")
        return fail(kAmazonDriveErrorDomain, ErrorCode::AccessRevoked,
                    "Vog Access to this Amazon Drive account was revoked");
    }
  }
  return fail(kAmazonDriveErrorDomain, status, fmt::format("Amazon Cloud Drive refresh_token HTTP error {}", status));
}

Result<std::string> AmazonDriveRequest::metadataURL() {
  auto token = requestAccessToken();
  if (!token) return fail(token.error());
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(
      AmazonDriveSettings::endpointDiscoveryURL(), "GET", dataTransferDelegate_);
  connection->setRequestHeader(fmt::format("Bearer {}", *token), "Authorization");
  auto response = requestBody_ ? connection->executeRequestWithBody(*requestBody_) : connection->executeRequest();
  if (!response) return fail(response.error());
  auto doc = JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(response->data()), response->size()));
  if (!doc) return fail(doc.error());
  std::string url;
  if (doc->is_object() && doc->contains("metadataUrl") && (*doc)["metadataUrl"].is_string())
    url = (*doc)["metadataUrl"].get<std::string>();
  if (!(url.starts_with("https://") || url.starts_with("http://")))
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("invalid metadataUrl: {}", url));
  return url;
}

}  // namespace vog
