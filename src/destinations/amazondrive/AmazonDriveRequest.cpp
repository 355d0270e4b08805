/*
 * Sends Amazon Drive requests through the general OAuth request class, supplying what is
 * particular to this service. makePolicy decides which errors fail, renew the token or are
 * retried, tokenAccess connects the token store, and grantSettings describes how a new access
 * token is obtained. The constructor joins these into request_, which
 * dataWithTargetConnectionDelegate then runs. metadataURL works apart from request_, with a token
 * grant and a connection of its own.
 */
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveRequest.h"

#include <fmt/format.h>

#include "destinations/amazondrive/AmazonDriveErrorResult.h"
#include "destinations/amazondrive/AmazonDriveSettings.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// The callbacks hold the delegate by reference, so it must outlive every request built with them.
OAuthTokenAccess tokenAccess(AmazonDriveDelegate& delegate) {
  return {[&delegate](std::string_view r) { return delegate.amazonDriveAccessTokenForRefreshToken(r); },
          [&delegate](const std::optional<std::string>& a, std::string_view r) {
            delegate.amazonDriveDidChangeAccessToken(a, r);
          },
          &delegate};
}

// The path of an absolute URL as written: from the first "/" after the host up to the query.
std::string_view urlPath(std::string_view url) {
  // The search starts after "://" so that its slashes are not taken for the path. With scheme
  // "https", host "h", path "/nodes/7" and query "x=1", "://" is at 5, the search begins at 8, the
  // path starts at 9 and ends before the "?" at 17.
  std::size_t scheme = url.find("://");
  std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  std::size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

OAuthProviderPolicy* makePolicy(bool contentPut) {
  auto* policy = new OAuthProviderPolicy;
  policy->retry.domain = std::string(kAmazonDriveErrorDomain);
  policy->retry.maximumCountedFailures = AmazonDriveRequest::kMaximumCountedFailures;
  policy->retry.initialPause = AmazonDriveRequest::kInitialPause;
  policy->retry.maximumPause = AmazonDriveRequest::kMaximumPause;
  // The order matters, as the first match decides. A missing item fails at once; 401, or a 400
  // whose text says the token has expired, renews the token; 500 and 429 are retried without
  // asking. Whatever is left, such as 503, goes to the delegate.
  policy->retry.classify = [](const Error& e) {
    const bool ours = e.domain() == kAmazonDriveErrorDomain;
    if (ours && e.code() == ErrorCode::NotFound) return RetryAction::Fail;
    if ((ours && e.code() == 401) ||
        (e.code() == 400 && e.localizedDescription().find("Token has expired") != std::string::npos))
      return RetryAction::RenewCredentials;
    if (ours && (e.code() == 500 || e.code() == 429)) return RetryAction::RetryWithoutAsking;
    return RetryAction::AskDelegate;
  };
  // A 409 counts as transient only for content uploads; for other requests it is left to the
  // error's own judgement.
  policy->retry.isTransient = [contentPut](const Error& e) {
    return e.isTransientError() || (contentPut && e.code() == 409);
  };
  policy->errorForResponse = [](const OAuthErrorResponse& r) {
    return AmazonDriveErrorResult(r.action, r.urlPath, r.body, r.contentType, r.status).error();
  };
  return policy;
}

}  // namespace

std::string AmazonDriveRequest::errorDomain() { return std::string(kAmazonDriveErrorDomain); }

OAuthGrantSettings AmazonDriveRequest::grantSettings() {
  OAuthGrantSettings settings;
  settings.tokenURL = AmazonDriveSettings::tokenURL();
  settings.domain = std::string(kAmazonDriveErrorDomain);
  settings.provider = "AmazonDrive";
  settings.revokedDescription = "Vog Access to this Amazon Drive account was revoked";
  settings.httpErrorPrefix = "Amazon Cloud Drive refresh_token HTTP error";
  return settings;
}

// The two policies are made on first use and never deleted, so the returned references stay valid
// for the life of the process.
const OAuthProviderPolicy& AmazonDriveRequest::policy(bool contentPut) {
  static const OAuthProviderPolicy* other = makePolicy(false);
  static const OAuthProviderPolicy* upload = makePolicy(true);
  return contentPut ? *upload : *other;
}

// A PUT gets the upload policy unless its path contains "trash/". Only the path is searched, so
// query text cannot change the choice. The method and URL are passed on without std::move because
// the policy argument reads them in the same call, where the order of evaluation is unspecified.
AmazonDriveRequest::AmazonDriveRequest(std::string method, std::string url, std::string refreshToken,
                                       AmazonDriveDelegate& amazonDriveDelegate,
                                       DataTransferDelegate* dataTransferDelegate)
    : refreshToken_(refreshToken),
      dataTransferDelegate_(dataTransferDelegate),
      request_(policy(method == "PUT" && urlPath(url).find("trash/") == std::string_view::npos), method, url,
               std::move(refreshToken), tokenAccess(amazonDriveDelegate),
               [](std::string_view refresh) { return OAuthTokenGrant::requestAccessToken(grantSettings(), refresh); },
               dataTransferDelegate) {}

Result<Bytes> AmazonDriveRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return request_.dataWithTargetConnectionDelegate(delegate);
}

// Obtains a new access token for this one lookup instead of asking the delegate for a stored one,
// then reads "metadataUrl" from the endpoint answer.
Result<std::string> AmazonDriveRequest::metadataURL() {
  VOG_TRY(tokens, OAuthTokenGrant::requestAccessToken(grantSettings(), refreshToken_));
  const std::string& token = tokens.accessToken;
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(
      AmazonDriveSettings::endpointDiscoveryURL(), "GET", dataTransferDelegate_);
  connection->setRequestHeader("Bearer " + token, "Authorization");
  VOG_TRY(response, connection->executeRequest());
  VOG_TRY(doc, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(response.data()), response.size())));
  std::string url;
  if (doc.is_object() && doc.contains("metadataUrl") && doc["metadataUrl"].is_string())
    url = doc["metadataUrl"].get<std::string>();
  // This check also catches an answer that is not an object or has no string "metadataUrl", since
  // url is then still empty.
  if (!(url.starts_with("https://") || url.starts_with("http://")))
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("invalid metadataUrl: {}", url));
  return url;
}

}  // namespace vog
