#include "destinations/dropbox/DropboxRequest.h"

#include <fmt/format.h>

#include "destinations/dropbox/DropboxErrorResult.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {
namespace {

const OAuthProviderPolicy& dropboxPolicy() {
  static const OAuthProviderPolicy policy = [] {
    OAuthProviderPolicy p;
    p.retry.domain = std::string(kDropboxErrorDomain);
    p.retry.maximumCountedFailures = DropboxRequest::kMaximumFailures;
    p.retry.initialPause = 1.0;
    p.retry.maximumPause = 16.0;
    // Dropbox asks for up to a few minutes after a rate limit.
    p.retry.maximumRetryAfter = 300.0;
    p.retry.classify = [](const Error& e) {
      if (e.domain() != kDropboxErrorDomain) return RetryAction::AskDelegate;
      if (e.code() == ErrorCode::NotFound || e.code() == ErrorCode::AccessRevoked) return RetryAction::Fail;
      if (e.code() == 429 || e.code() == 500) return RetryAction::RetryWithoutAsking;
      return RetryAction::AskDelegate;
    };
    p.tokenBeforeFirstAttempt = false;
    p.errorForResponse = [](const OAuthErrorResponse& r) {
      return DropboxErrorResult(r.action, r.body, r.contentType, r.status).error();
    };
    return p;
  }();
  return policy;
}

}  // namespace

Result<DropboxRequest> DropboxRequest::create(std::string method, std::string urlString, std::string accessToken,
                                              DataTransferDelegate* dataTransferDelegate) {
  bool valid = urlString.starts_with(std::string(kAPIHost) + "/") || urlString.starts_with(std::string(kContentHost) + "/");
  for (char c : urlString) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) valid = false;
  }
  if (!valid) {
    return fail(kDropboxErrorDomain, ErrorCode::General,
                fmt::format("invalid URL: {}", HTTPRedaction::redactedURL(urlString)));
  }
  OAuthTokenAccess tokens{[token = std::move(accessToken)](std::string_view) { return std::optional<std::string>(token); },
                          {}};
  return DropboxRequest(std::make_unique<OAuthRequest>(dropboxPolicy(), std::move(method), std::move(urlString),
                                                       std::string(), std::move(tokens), OAuthRequest::Grant{},
                                                       dataTransferDelegate));
}

}  // namespace vog
