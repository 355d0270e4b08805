/*
 * Builds authorised calls to the Drive API and decides how their failures are handled. Both
 * factory functions check the address before constructing a request, so a bad one is refused
 * before anything is sent. The constructor joins three things for the shared request engine: one
 * policy used by all requests, access to stored tokens through the delegate, and the grant that
 * obtains a new token. The policy turns an error answer into an Error and then sorts errors into
 * retry, renew, ask or fail.
 */
#include "destinations/googledrive/GoogleDriveRequest.h"

#include <fmt/format.h>

#include "destinations/googledrive/GoogleDriveErrorResult.h"
#include "destinations/oauth/GoogleAPI.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

namespace {
// Without a delegate the result is empty, so no stored token is looked up or saved. The callbacks
// hold the bare pointer, so the delegate must outlive the request.
OAuthTokenAccess tokenAccess(GoogleDriveDelegate* delegate) {
  if (delegate == nullptr) return {};
  return {[delegate](std::string_view r) { return delegate->googleDriveAccessTokenForRefreshToken(r); },
          [delegate](const std::optional<std::string>& a, std::string_view r) {
            delegate->googleDriveDidChangeAccessToken(a, r);
          },
          delegate};
}
}  // namespace

const OAuthProviderPolicy& GoogleDriveRequest::policy() {
  // Built once, on first use, and deliberately not freed, so requests can hold a reference to it
  // even while the program shuts down. Initialisation of a local static is thread-safe.
  static const OAuthProviderPolicy* p = [] {
    auto* policy = new OAuthProviderPolicy;
    policy->retry.domain = std::string(kGoogleDriveErrorDomain);
    // Google asks for exponential back-off with jitter on rate limits and
    // server errors: a 429 (its usual form, without Retry-After) pauses like
    // a 5xx instead of being sent again at once.
    policy->retry.classify = [](const Error& e) -> RetryDecision {
      // The order of these tests matters. Rate limits come first because they can arrive as a 403,
      // which would otherwise fall through to asking the delegate. The true in the result asks for
      // the pause before the retry.
      if (GoogleAPI::isRateLimitError(e, kGoogleDriveErrorDomain)) return {RetryAction::RetryWithoutAsking, true};
      // Recognises a rate limit by its message. This stands before the domain test, so it holds
      // for a Forbidden error from any domain.
      if (e.code() == ErrorCode::Forbidden &&
          e.localizedDescription().find("Rate Limit Exceeded") != std::string::npos) {
        return {RetryAction::RetryWithoutAsking, true};
      }
      // The codes below have their meaning only in the Drive domain; the same number from
      // elsewhere, such as a network layer, goes to the delegate.
      if (e.domain() != kGoogleDriveErrorDomain) return RetryAction::AskDelegate;
      // Repeating the call would not make a missing item appear, so this fails at once, while a
      // 401 leads to new credentials.
      if (e.code() == ErrorCode::NotFound) return RetryAction::Fail;
      if (e.code() == 401) return RetryAction::RenewCredentials;
      if (e.code() == 500) return {RetryAction::RetryWithoutAsking, true};
      return RetryAction::AskDelegate;
    };
    policy->errorForResponse = [](const OAuthErrorResponse& r) {
      return GoogleDriveErrorResult(r.action, r.body, r.contentType, r.status).error();
    };
    return policy;
  }();
  return *p;
}

GoogleDriveRequest::GoogleDriveRequest(std::optional<std::string> emailAddress, std::string method, std::string url,
                                       std::string refreshToken, GoogleDriveDelegate* googleDriveDelegate,
                                       DataTransferDelegate* dataTransferDelegate)
    : request_(policy(), std::move(method), std::move(url), std::move(refreshToken), tokenAccess(googleDriveDelegate),
               GoogleAPI::accessTokenGrant(kGoogleDriveErrorDomain, "Google Drive", emailAddress),
               dataTransferDelegate) {}

Result<std::unique_ptr<GoogleDriveRequest>> GoogleDriveRequest::create(const std::optional<std::string>& emailAddress,
                                                                       std::string_view method, std::string_view path,
                                                                       const std::optional<std::string>& queryString,
                                                                       std::string_view refreshToken,
                                                                       GoogleDriveDelegate* googleDriveDelegate,
                                                                       DataTransferDelegate* dataTransferDelegate) {
  // The "?" is added below, so a query that brought its own would end up with two.
  if (queryString && queryString->starts_with("?")) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, "query string may not begin with a ?");
  }
  std::string pathAndQuery(path);
  // For example, "/drive/v2/files" with the query "maxResults=1000" becomes
  // "/drive/v2/files?maxResults=1000". An empty but present query still adds the "?".
  if (queryString) pathAndQuery += "?" + *queryString;
  if (!pathAndQuery.starts_with("/upload/drive/v2") && !pathAndQuery.starts_with("/drive/v2")) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, "path must begin with /upload/drive/v2 or /drive/v2");
  }
  std::string url = fmt::format("https://{}{}", GoogleAPI::kAPIHost, pathAndQuery);
  if (!GoogleAPI::isValidURLText(url)) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, fmt::format("invalid URL: {}", url));
  }
  return std::make_unique<GoogleDriveRequest>(emailAddress, std::string(method), std::move(url),
                                              std::string(refreshToken), googleDriveDelegate, dataTransferDelegate);
}

Result<std::unique_ptr<GoogleDriveRequest>> GoogleDriveRequest::createWithGetURL(
    std::string_view url, std::string_view refreshToken, GoogleDriveDelegate* googleDriveDelegate,
    DataTransferDelegate* dataTransferDelegate) {
  const std::string prefix = fmt::format("https://{}/", GoogleAPI::kAPIHost);
  // The prefix ends in a slash so that the host must match in full; a longer host name that merely
  // starts with the same text is refused.
  if (!url.starts_with(prefix) || !GoogleAPI::isValidURLText(url)) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, fmt::format("invalid URL: {}", url));
  }
  // No account name is known for a URL given by the service, so none is passed to the grant.
  return std::make_unique<GoogleDriveRequest>(std::nullopt, "GET", std::string(url), std::string(refreshToken),
                                              googleDriveDelegate, dataTransferDelegate);
}

}  // namespace vog
