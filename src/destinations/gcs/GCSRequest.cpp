/*
 * Assembles the URL, token callbacks and policy with which an OAuthRequest makes a Cloud Storage
 * call. create() checks the URL before an object exists. In the policy, errorForResponse turns a
 * status and body into an Error, and retry.classify picks an action from an error's domain and
 * code, so the two lambdas must agree on the codes they use.
 */
#include "destinations/gcs/GCSRequest.h"

#include <fmt/format.h>

#include "destinations/gcs/GCSErrorResult.h"
#include "destinations/oauth/GoogleAPI.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

namespace {
OAuthTokenAccess tokenAccess(GoogleCloudStorageDelegate* delegate) {
  // With no delegate the access is left empty; otherwise the callbacks hold the raw pointer, so
  // the delegate must outlive the request.
  if (delegate == nullptr) return {};
  return {[delegate](std::string_view r) { return delegate->googleCloudStorageAccessTokenForRefreshToken(r); },
          [delegate](const std::optional<std::string>& a, std::string_view r) {
            delegate->googleCloudStorageDidChangeAccessToken(a, r);
          },
          delegate};
}
}  // namespace

const OAuthProviderPolicy& GCSRequest::policy() {
  // Built on the first call and never deleted, so the reference given to requests stays valid
  // until the process ends; C++ runs this initialisation once even with several threads.
  static const OAuthProviderPolicy* p = [] {
    auto* policy = new OAuthProviderPolicy;
    policy->retry.domain = std::string(kGoogleCloudStorageErrorDomain);
    // Cloud Storage's retry strategy: 408, 429 and 5xx, each after an
    // exponential back-off with jitter (or the server's Retry-After).
    policy->retry.classify = [](const Error& e) -> RetryDecision {
      // Errors of other domains go to the delegate, because their codes could coincide with the
      // HTTP statuses compared below.
      if (e.domain() != kGoogleCloudStorageErrorDomain) return RetryAction::AskDelegate;
      if (e.code() == 429) return {RetryAction::RetryWithoutAsking, true};
      if (e.code() == ErrorCode::NotFound) return RetryAction::Fail;
      if (e.code() == 401) return RetryAction::RenewCredentials;
      if (e.code() == 500) return {RetryAction::RetryWithoutAsking, true};
      if (e.code() == 408) return {RetryAction::AskDelegate, true};
      if (isRefusedDigest(e)) return {RetryAction::AskDelegate, true};
      return RetryAction::AskDelegate;
    };
    policy->errorForResponse = [](const OAuthErrorResponse& r) {
      // A 404 gets the NotFound code whatever its body says: classify fails on that code at once,
      // and containsObjectAtPath() reads it as "no such object".
      if (r.status == 404) {
        return Error(kGoogleCloudStorageErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", r.urlPath));
      }
      return GCSErrorResult(r.action, r.body, r.contentType, r.status).error();
    };
    return policy;
  }();
  return *p;
}

bool GCSRequest::isRefusedDigest(const Error& error) {
  // Status 400 covers other bad requests too, so the message text singles this one out; with a
  // different wording the error would be classified like the other 400s.
  return error.domain() == kGoogleCloudStorageErrorDomain && error.code() == 400 &&
         error.description().find("doesn't match calculated MD5 hash") != std::string::npos;
}

GCSRequest::GCSRequest(std::optional<std::string> emailAddress, std::string method, std::string url,
                       std::string refreshToken, GoogleCloudStorageDelegate* googleCloudStorageDelegate,
                       DataTransferDelegate* dataTransferDelegate)
    : request_(policy(), std::move(method), std::move(url), std::move(refreshToken),
               tokenAccess(googleCloudStorageDelegate),
               GoogleAPI::accessTokenGrant(kGoogleCloudStorageErrorDomain, "Google Cloud Storage", emailAddress),
               dataTransferDelegate) {}

Result<std::unique_ptr<GCSRequest>> GCSRequest::create(const std::optional<std::string>& emailAddress,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& queryString,
                                                       std::string_view refreshToken,
                                                       GoogleCloudStorageDelegate* googleCloudStorageDelegate,
                                                       DataTransferDelegate* dataTransferDelegate) {
  if (queryString && queryString->starts_with("?")) {
    return fail(kGoogleCloudStorageErrorDomain, ErrorCode::General, "query string may not begin with a ?");
  }
  std::string url = fmt::format("https://{}{}", GoogleAPI::kAPIHost, path);
  if (queryString) url += "?" + *queryString;
  // Without a leading "/" the path would run on into the host name. The joined URL is tested, so
  // the check covers the query as well.
  if (!path.starts_with("/") || !GoogleAPI::isValidURLText(url)) {
    return fail(kGoogleCloudStorageErrorDomain, ErrorCode::General, fmt::format("invalid URL: {}", url));
  }
  return std::make_unique<GCSRequest>(emailAddress, std::string(method), std::move(url), std::string(refreshToken),
                                      googleCloudStorageDelegate, dataTransferDelegate);
}

std::unique_ptr<GCSRequest> GCSRequest::createWithGetURL(std::string_view url, std::string_view refreshToken,
                                                         GoogleCloudStorageDelegate* googleCloudStorageDelegate,
                                                         DataTransferDelegate* dataTransferDelegate) {
  // The URL is used as given, without the checks create() makes, and no account address goes to
  // the token grant.
  return std::make_unique<GCSRequest>(std::nullopt, "GET", std::string(url), std::string(refreshToken),
                                      googleCloudStorageDelegate, dataTransferDelegate);
}

}  // namespace vog
