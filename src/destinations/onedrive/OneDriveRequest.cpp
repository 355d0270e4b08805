/*
 * Builds OneDrive calls and hands each to an OAuthRequest, which does the sending and retrying.
 * API calls go through create, where the address is put together and checked;
 * createWithServiceLink cuts the API base off a link and lets create add it again.
 * Pre-authenticated addresses take a separate way with no token, no grant and a shortened address
 * for display. The two kinds use separate shared policies, which differ in how a 401 is treated
 * and whether a token is fetched first.
 */
#include "destinations/onedrive/OneDriveRequest.h"

#include <fmt/format.h>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "destinations/oauth/OAuthTokenGrant.h"
#include "destinations/onedrive/OneDriveErrorResult.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {
namespace {

// The decision is made from the error's domain and code alone, so it relies on the codes that
// OneDriveErrorResult gives in providerPolicy.
RetryPolicy retryPolicy(bool preauthenticated) {
  RetryPolicy retry;
  retry.domain = std::string(kOneDriveErrorDomain);
  retry.maximumCountedFailures = OneDriveRequest::kMaximumFailures;
  retry.initialPause = 1.0;
  retry.maximumPause = 400.0;
  // A request waits about as long as on the other services (Dropbox's ten
  // failures, Cloud Storage's seven, pauses capped at 16 s: one to two
  // minutes), unless the service asks for longer with Retry-After.
  retry.maximumTotalPause = 120.0;
  retry.maximumRetryAfter = 400.0;
  retry.classify = [preauthenticated](const Error& e) -> RetryDecision {
    // Codes of another domain have their own meanings and must not be compared with the HTTP
    // statuses below.
    if (e.domain() != kOneDriveErrorDomain) return RetryAction::AskDelegate;
    if (e.code() == ErrorCode::NotFound || (e.code() >= 300 && e.code() <= 399)) return RetryAction::Fail;
    // A pre-authenticated request has an empty refresh token and an empty grant, so there is
    // nothing to renew.
    if (e.code() == 401) return preauthenticated ? RetryAction::Fail : RetryAction::RenewCredentials;
    // A throttled client must slow down: a 429 without Retry-After backs off
    // like a server error instead of being sent again at once.
    if (e.code() == 429) return {RetryAction::RetryWithoutAsking, true};
    // A code of 500 is retried unasked, while 503, for example, falls through to the delegate's
    // decision.
    if (e.code() == 500) return RetryAction::RetryWithoutAsking;
    return RetryAction::AskDelegate;
  };
  return retry;
}

OAuthProviderPolicy providerPolicy(bool preauthenticated) {
  OAuthProviderPolicy policy;
  policy.retry = retryPolicy(preauthenticated);
  policy.tokenBeforeFirstAttempt = !preauthenticated;
  policy.errorForResponse = [](const OAuthErrorResponse& r) {
    return OneDriveErrorResult(r.action, r.body, r.contentType, r.status).error();
  };
  return policy;
}

// Made once on first use and never destroyed before the process ends its work, so requests can
// share it by reference.
const OAuthProviderPolicy& apiPolicy() {
  static const OAuthProviderPolicy policy = providerPolicy(false);
  return policy;
}
const OAuthProviderPolicy& preauthenticatedPolicy() {
  static const OAuthProviderPolicy policy = providerPolicy(true);
  return policy;
}

// Space (0x20) is refused too. The cast matters where char is signed: the UTF-8 byte 0xC3 would
// otherwise be negative and count as a control character.
bool hasControlCharacters(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Nothing is percent-encoded here, so callers must pass an encoded path and query; a raw space
// ends in the "invalid URL" error. An absent query adds nothing, but an empty one still adds "?".
// The slash is checked after joining, so an empty path fails with or without a query.
Result<OneDriveRequest> OneDriveRequest::create(std::string method, std::string_view path,
                                                std::optional<std::string_view> queryString, std::string refreshToken,
                                                OneDriveDelegate& delegate, DataTransferDelegate* dataTransferDelegate) {
  std::string full(path);
  if (queryString) {
    if (queryString->starts_with("?"))
      return fail(kOneDriveErrorDomain, ErrorCode::General, "query string may not begin with a ?");
    full += "?";
    full += *queryString;
  }
  if (!full.starts_with("/")) return fail(kOneDriveErrorDomain, ErrorCode::General, "path must begin with /");
  std::string url = std::string(kAPIBase) + full;
  if (hasControlCharacters(url)) {
    return fail(kOneDriveErrorDomain, ErrorCode::General, fmt::format("invalid URL: {}", HTTPRedaction::redactedURL(url)));
  }
  // Both functions hold the delegate by reference, so it must outlive the request.
  OAuthTokenAccess tokens{
      [&delegate](std::string_view refresh) { return delegate.oneDriveAccessTokenForRefreshToken(refresh); },
      [&delegate](const std::optional<std::string>& access, std::string_view refresh) {
        delegate.oneDriveDidChangeAccessToken(access, refresh);
      },
      &delegate};
  return OneDriveRequest(std::make_unique<OAuthRequest>(apiPolicy(), std::move(method), std::move(url),
                                                        std::move(refreshToken), std::move(tokens),
                                                        &OneDriveRequest::requestAccessToken, dataTransferDelegate));
}

// The slash in the prefix matters: without it "/v1.0beta/x" would pass as lying below "/v1.0", and
// the token would be sent there. Cutting off only kAPIBase leaves the leading slash that create
// demands, and the link's own query stays inside the path.
Result<OneDriveRequest> OneDriveRequest::createWithServiceLink(std::string method, std::string_view url,
                                                               std::string refreshToken, OneDriveDelegate& delegate,
                                                               DataTransferDelegate* dataTransferDelegate) {
  if (!url.starts_with(std::string(kAPIBase) + "/")) {
    return fail(kOneDriveErrorDomain, ErrorCode::General,
                fmt::format("link outside the OneDrive API: {}", HTTPRedaction::redactedURL(url)));
  }
  return create(std::move(method), url.substr(kAPIBase.size()), std::nullopt, std::move(refreshToken), delegate,
                dataTransferDelegate);
}

Result<OneDriveRequest> OneDriveRequest::createPreauthenticated(std::string method, std::string url,
                                                                DataTransferDelegate* dataTransferDelegate) {
  // Only https: the address itself is the credential.
  if (!url.starts_with("https://") || url.size() <= 8 || hasControlCharacters(url)) {
    // The address is left out of the message, since knowing it is enough to use it.
    return fail(kOneDriveErrorDomain, ErrorCode::General, "the service gave an upload or download address that is not a valid https URL");
  }
  // The display text must be made before the address is moved into the request, because this view
  // points into it. It skips the 8 characters of the scheme and stops at the first "/", "?" or
  // "#", so only the host is shown, even when a query follows it directly.
  std::string_view rest = std::string_view(url).substr(8);
  std::string display = fmt::format("https://{}/<pre-authenticated>", rest.substr(0, rest.find_first_of("/?#")));
  auto request = std::make_unique<OAuthRequest>(preauthenticatedPolicy(), std::move(method), std::move(url),
                                                std::string(), OAuthTokenAccess{}, OAuthRequest::Grant{},
                                                dataTransferDelegate);
  request->setDisplayURL(std::move(display));
  return OneDriveRequest(std::move(request));
}

Result<OAuthTokens> OneDriveRequest::requestAccessToken(std::string_view refreshToken) {
  OAuthGrantSettings settings;
  settings.tokenURL = std::string(kTokenURL);
  settings.domain = std::string(kOneDriveErrorDomain);
  settings.provider = std::string(OAuthClientCredentials::kOneDrive);
  settings.revokedDescription = "Vog Access to this OneDrive account was revoked";
  settings.httpErrorPrefix = "OneDrive refresh_token HTTP error";
  // An empty setting counts as unset, and the field is then left out of the grant instead of being
  // sent empty.
  if (auto redirect = UserDefaults::standardUserDefaults().stringForKey("OneDriveRedirectURI"); redirect && !redirect->empty())
    settings.extraFields.emplace_back("redirect_uri", *redirect);
  return OAuthTokenGrant::requestAccessToken(settings, refreshToken);
}

}  // namespace vog
