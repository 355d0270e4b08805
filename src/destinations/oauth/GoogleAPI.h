// What the two Google providers share: the API and token hosts, the
// refresh-token grant of the product's one Google registration, and the
// reading of Google's JSON error body ({"error": {"code", "message"}}) into
// an error of the provider's domain. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRequest.h"
#include "destinations/oauth/OAuthTokenGrant.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GoogleAPI {
 public:
  static constexpr std::string_view kAPIHost = "www.googleapis.com";
  static constexpr std::string_view kTokenURL = "https://accounts.google.com/o/oauth2/token";

  // `serviceName` is "Google Drive" or "Google Cloud Storage".
  static OAuthGrantSettings grantSettings(std::string_view domain, std::string_view serviceName,
                                          const std::optional<std::string>& emailAddress);
  // The refresh-token grant of grantSettings, as a request runs it.
  static OAuthRequest::Grant accessTokenGrant(std::string_view domain, std::string_view serviceName,
                                              const std::optional<std::string>& emailAddress);
  // False when the URL holds a control, space, non-ASCII or other character
  // a URL may not carry unescaped.
  static bool isValidURLText(std::string_view url);

  // The error of a JSON error body, or nothing when the content type is not
  // JSON or the body holds no "error" object. 403 becomes -12 and 404 -2;
  // otherwise the code is the integer "code" (0 when absent or not an
  // integer). User information: "errorCode", then "errorMessage", stopping at
  // the first absent one; and "errorReason", the "reason" of the first entry
  // of the body's "errors" list, when it has one.
  static std::optional<Error> errorForJSONBody(std::string_view domain, std::string_view logName, const Bytes& data,
                                               const std::optional<std::string>& contentType, std::int32_t status);
  // The JSON error when there is one, else "<action>: HTTP error <status>".
  static constexpr std::string_view kErrorReasonKey = "errorReason";
  // True for the answers Google asks clients to retry after a pause: 429,
  // and 403 whose reason is "rateLimitExceeded" or "userRateLimitExceeded"
  // (or, without a reason, whose message says "Rate Limit Exceeded").
  static bool isRateLimitError(const Error& error, std::string_view domain);

  static Error errorForAnswer(std::string_view domain, std::string_view logName, std::string_view action,
                              const Bytes& data, const std::optional<std::string>& contentType, std::int32_t status);
};

}  // namespace vog
