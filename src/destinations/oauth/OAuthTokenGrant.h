// The OAuth 2.0 refresh-token grant (RFC 6749 section 6): one form-encoded
// POST of the client registration and the refresh token to the provider's
// token endpoint, answering a fresh access token. The answer is bounded in
// size and type-checked; neither the refresh token nor the access token ever
// reaches a log line or an error text. A service may hand out a new refresh
// token with the answer (and let the old one expire): it is passed on. Any
// other answer fails with its HTTP status as the code, keeping the
// endpoint's Retry-After. Runs on the calling thread; stateless.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/http/HTTPFormEncoding.h"
#include "groundwork/shared/Error.h"

namespace vog {

struct OAuthGrantSettings {
  std::string tokenURL;  // absolute
  std::string domain;    // of every error made here
  std::string provider;  // OAuthClientCredentials provider name
  // Description of the -26 error for an "invalid_grant" answer.
  std::string revokedDescription;
  // Prefix of the description for any other failed answer: "<prefix> <HTTP status>".
  std::string httpErrorPrefix;
  // Fields sent after the four standard ones (some providers want more).
  FormFields extraFields;
};

// What a grant answers: the access token and, from services that rotate
// refresh tokens, the refresh token to present next time.
struct OAuthTokens {
  std::string accessToken;
  std::optional<std::string> refreshToken;
};

class OAuthTokenGrant {
 public:
  static constexpr std::uint64_t kMaximumAnswerLength = 64 * 1024;
  // User information of a failed answer that carried a Retry-After: the header's value.
  static constexpr std::string_view kRetryAfterKey = "retryAfter";

  [[nodiscard]] static Result<OAuthTokens> requestAccessToken(const OAuthGrantSettings& settings,
                                                              std::string_view refreshToken);
};

}  // namespace vog
