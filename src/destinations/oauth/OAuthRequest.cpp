/*
 * Sends one HTTP request with a bearer token, obtaining or renewing that token when needed.
 * dataWithTargetConnectionDelegate hands the retry engine two callbacks: dataOnce for a single
 * attempt and renewAccessToken for a fresh token. Tokens pass between the two through the caller's
 * store, or through renewedToken_ when there is none. The refresh token given at construction
 * remains the key for lookups and stores, even after the service has replaced it. Attempts write
 * to members without a lock, so one object must not run on two threads at once.
 */
#include "destinations/oauth/OAuthRequest.h"

#include <fmt/format.h>

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

OAuthRequest::OAuthRequest(const OAuthProviderPolicy& policy, std::string method, std::string url,
                           std::string refreshToken, OAuthTokenAccess tokens, Grant grant,
                           DataTransferDelegate* dataTransferDelegate)
    : policy_(policy),
      method_(std::move(method)),
      url_(std::move(url)),
      refreshToken_(std::move(refreshToken)),
      tokens_(std::move(tokens)),
      grant_(std::move(grant)),
      dataTransferDelegate_(dataTransferDelegate) {}

// The value comes before the key. Setting a key again replaces its earlier value.
void OAuthRequest::setRequestHeader(std::string_view value, std::string_view key) {
  extraRequestHeaders_.insert_or_assign(std::string(key), std::string(value));
}

// Answers from the latest attempt, since dataOnce replaces the stored headers each time.
std::optional<std::string> OAuthRequest::responseHeaderForKey(std::string_view key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

Result<void> OAuthRequest::renewAccessToken(RetryAttemptInfo& info) {
  if (!grant_) return fail(policy_.retry.domain, ErrorCode::General, "no way to obtain an access token");
  // rotatedRefreshToken_ is set only when there is no rotation delegate, so it comes first;
  // otherwise the delegate names the newest token, and the original is the last resort.
  std::string presented = rotatedRefreshToken_   ? *rotatedRefreshToken_
                          : tokens_.rotation      ? tokens_.rotation->currentRefreshTokenForRefreshToken(refreshToken_)
                                                  : refreshToken_;
  Result<OAuthTokens> granted = grant_(presented);
  if (!granted) {
    // A pause asked for by the token service reaches the retry engine the same way as one asked
    // for by the API.
    if (auto retryAfter = granted.error().userInfoString(OAuthTokenGrant::kRetryAfterKey)) {
      info.retryAfterSeconds = RetryEngine::secondsForRetryAfter(*retryAfter);
    }
    return fail(std::move(granted).error());
  }
  OAuthTokens& tokens = *granted;
  // A service may send back the same refresh token; that is no rotation and needs no update.
  if (tokens.refreshToken && *tokens.refreshToken != presented) {
    // The service rotates refresh tokens: the one presented will expire.
    if (tokens_.rotation) {
      // The original token identifies the client's entry, while the presented one tells which
      // token was replaced.
      tokens_.rotation->didRotateRefreshToken(refreshToken_, presented, *tokens.refreshToken, tokens.accessToken);
    } else {
      rotatedRefreshToken_ = *tokens.refreshToken;
    }
  }
  // Stored under the original refresh token, because dataOnce looks it up by that key.
  if (tokens_.store) tokens_.store(tokens.accessToken, refreshToken_);
  // Without a store, the next attempt runs the grant again.
  renewedToken_ = std::move(tokens.accessToken);
  return {};
}

Result<Bytes> OAuthRequest::dataOnce(RetryAttemptInfo& info) {
  std::optional<std::string> accessToken = tokens_.lookup ? tokens_.lookup(refreshToken_) : std::nullopt;
  // Without a lookup, this member is the only way a token from renewAccessToken reaches the next
  // attempt.
  if (!accessToken && !tokens_.lookup && renewedToken_) accessToken = renewedToken_;
  // When the policy does not ask for a token up front, the request goes out without an
  // Authorization header.
  if (!accessToken && policy_.tokenBeforeFirstAttempt) {
    VOG_TRYV(renewAccessToken(info));
    // Looks again so that a newer token stored meanwhile by another connection is used; the one
    // just granted serves if the lookup finds nothing.
    accessToken = tokens_.lookup ? tokens_.lookup(refreshToken_) : std::nullopt;
    if (!accessToken) accessToken = renewedToken_;
  }
  // Cleared before sending, so the member serves one attempt and a refused token is not taken from
  // it again.
  renewedToken_.reset();

  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
  connection->setRequestHostHeader();
  connection->setRFC822DateRequestHeader();
  const std::string length = std::to_string(requestBody_ ? requestBody_->size() : 0);
  for (const auto& [key, value] : extraRequestHeaders_) connection->setRequestHeader(value, key);
  if (accessToken) connection->setRequestHeader("Bearer " + *accessToken, "Authorization");
  // Every request carries a Content-Length, 0 when there is no body.
  connection->setRequestHeader(length, "Content-Length");
  if (maximumResponseLength_) connection->setMaximumResponseLength(*maximumResponseLength_);

  const std::string redactedURL = displayURL_ ? *displayURL_ : HTTPRedaction::redactedURL(url_);
  LogDebug("{} {}", method_, redactedURL);
  // A body that is present but empty still takes the first branch, with Content-Length 0.
  Result<Bytes> body = requestBody_ ? connection->executeRequestWithBody(*requestBody_) : connection->executeRequest();
  // Copied before the failure check, so the headers and status of a failed attempt replace those
  // of the one before.
  responseHeaders_ = connection->responseHeaders();
  httpResponseCode_ = connection->responseCode();
  if (!body) return fail(body.error());

  if (httpResponseCode_ >= 200 && httpResponseCode_ <= 299) {
    LogDebug("HTTP {}; returning response length={}", httpResponseCode_, body->size());
    return body;
  }
  // Read for any status outside 200 to 299, not just 429 or 503.
  if (auto retryAfter = responseHeaderForKey("Retry-After")) {
    info.retryAfterSeconds = RetryEngine::secondsForRetryAfter(*retryAfter);
  }
  OAuthErrorResponse response{fmt::format("{} {}", method_, redactedURL), connection->requestPathInfo(), *body,
                              connection->responseContentType(), httpResponseCode_};
  // Without a policy handler the status becomes the code, with text such as "GET <redacted URL>:
  // HTTP error 500".
  Error error = policy_.errorForResponse
                    ? policy_.errorForResponse(response)
                    : Error(policy_.retry.domain, httpResponseCode_,
                            fmt::format("{}: HTTP error {}", response.action, httpResponseCode_));
  LogDebug("{} error: {}", response.action, error.localizedDescription());
  return fail(std::move(error));
}

Result<Bytes> OAuthRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  const std::string methodAndURL =
      fmt::format("{} {}", method_, displayURL_ ? *displayURL_ : HTTPRedaction::redactedURL(url_));
  // Both callbacks hold a pointer to this request, so it must stay alive until the run ends.
  return RetryEngine::run(
      policy_.retry, methodAndURL, [this](RetryAttemptInfo& info) { return dataOnce(info); },
      [this](RetryAttemptInfo& info) { return renewAccessToken(info); }, delegate);
}

}  // namespace vog
