#include "destinations/dropbox/DropboxRequest.h"

#include <fmt/format.h>

#include "destinations/dropbox/DropboxErrorResult.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "destinations/oauth/OAuthTokenGrant.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {
namespace {

// The 401 answers a new access token cures: an expired short-lived token, or
// one the service no longer knows. Others (a missing scope, a suspended
// user) end the call.
bool isRenewable(const Error& e) {
  const std::string summary = e.userInfoString(DropboxErrorResult::kErrorSummaryKey).value_or("");
  return summary.starts_with("expired_access_token") || summary.starts_with("invalid_access_token");
}

const OAuthProviderPolicy& dropboxPolicy() {
  static const OAuthProviderPolicy policy = [] {
    OAuthProviderPolicy p;
    p.retry.domain = std::string(kDropboxErrorDomain);
    p.retry.maximumCountedFailures = DropboxRequest::kMaximumFailures;
    p.retry.initialPause = 1.0;
    p.retry.maximumPause = 16.0;
    // Dropbox asks for up to a few minutes after a rate limit.
    p.retry.maximumRetryAfter = 300.0;
    p.retry.classify = [](const Error& e) -> RetryDecision {
      if (e.domain() != kDropboxErrorDomain) return RetryAction::AskDelegate;
      if (e.code() == ErrorCode::AccessRevoked && isRenewable(e)) return RetryAction::RenewCredentials;
      if (e.code() == ErrorCode::NotFound || e.code() == ErrorCode::AccessRevoked) return RetryAction::Fail;
      if (e.code() == 429 || e.code() == 500) return RetryAction::RetryWithoutAsking;
      if (DropboxRequest::isRefusedDigest(e)) return {RetryAction::AskDelegate, true};
      return RetryAction::AskDelegate;
    };
    p.errorForResponse = [](const OAuthErrorResponse& r) {
      return DropboxErrorResult(r.action, r.body, r.contentType, r.status).error();
    };
    return p;
  }();
  return policy;
}

}  // namespace

bool DropboxRequest::isRefusedDigest(const Error& error) {
  return error.domain() == kDropboxErrorDomain &&
         error.userInfoString(DropboxErrorResult::kErrorSummaryKey).value_or("").starts_with("content_hash_mismatch");
}

Result<DropboxRequest> DropboxRequest::create(std::string method, std::string urlString, std::string refreshToken,
                                              DropboxDelegate& delegate, DataTransferDelegate* dataTransferDelegate) {
  bool valid = urlString.starts_with(std::string(kAPIHost) + "/") || urlString.starts_with(std::string(kContentHost) + "/");
  for (char c : urlString) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) valid = false;
  }
  if (!valid) {
    return fail(kDropboxErrorDomain, ErrorCode::General,
                fmt::format("invalid URL: {}", HTTPRedaction::redactedURL(urlString)));
  }
  OAuthTokenAccess tokens{
      [&delegate](std::string_view refresh) { return delegate.dropboxAccessTokenForRefreshToken(refresh); },
      [&delegate](const std::optional<std::string>& access, std::string_view refresh) {
        delegate.dropboxDidChangeAccessToken(access, refresh);
      },
      &delegate};
  return DropboxRequest(std::make_unique<OAuthRequest>(
      dropboxPolicy(), std::move(method), std::move(urlString), std::move(refreshToken), std::move(tokens),
      [&delegate](std::string_view refresh) { return requestAccessToken(refresh, delegate); }, dataTransferDelegate));
}

Result<OAuthTokens> DropboxRequest::requestAccessToken(std::string_view refreshToken, DropboxDelegate& delegate) {
  constexpr std::string_view kRevoked = "Vog Access to this Dropbox account was revoked";
  // A secret already serving as its own access token was refused by the API:
  // there is nothing to renew it with.
  if (delegate.dropboxAccessTokenForRefreshToken(refreshToken) == refreshToken) {
    return fail(kDropboxErrorDomain, ErrorCode::AccessRevoked, std::string(kRevoked));
  }
  const OAuthTokens legacy{std::string(refreshToken), std::nullopt};
  // Short-lived access tokens carry this prefix; refresh tokens do not.
  if (refreshToken.starts_with("sl.")) return legacy;
  if (!OAuthClientCredentials::forProvider(OAuthClientCredentials::kDropbox, kDropboxErrorDomain)) {
    LogInfo("no Dropbox OAuth client registration is configured; the destination's secret is used as its access token");
    return legacy;
  }
  OAuthGrantSettings settings;
  settings.tokenURL = std::string(kTokenURL);
  settings.domain = std::string(kDropboxErrorDomain);
  settings.provider = std::string(OAuthClientCredentials::kDropbox);
  settings.revokedDescription = std::string(kRevoked);
  settings.httpErrorPrefix = "Dropbox refresh_token HTTP error";
  auto granted = OAuthTokenGrant::requestAccessToken(settings, refreshToken);
  if (!granted && granted.error().isErrorWithDomain(kDropboxErrorDomain, ErrorCode::AccessRevoked)) {
    // Destinations set up before short-lived tokens hold a long-lived access
    // token, which the token endpoint does not know as a refresh token.
    LogInfo("the Dropbox secret is no refresh token; using it as a long-lived access token");
    return legacy;
  }
  return granted;
}

}  // namespace vog
