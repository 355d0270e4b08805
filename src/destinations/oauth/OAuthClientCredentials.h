// The product's OAuth client registration with a provider (client identifier
// and secret), sent with every refresh-token grant. It is configuration, never
// a literal of the code: the user default "<Provider>OAuthClientID" /
// "<Provider>OAuthClientSecret" when set, else the build settings
// VOG_<PROVIDER>_OAUTH_CLIENT_ID / _SECRET (CMake cache variables, empty by
// default). Read on every grant; safe on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class OAuthClientCredentials {
 public:
  // One registration serves both Google providers.
  static constexpr std::string_view kGoogle = "Google";
  static constexpr std::string_view kOneDrive = "OneDrive";
  static constexpr std::string_view kAmazonDrive = "AmazonDrive";
  static constexpr std::string_view kDropbox = "Dropbox";

  std::string clientId;
  std::string clientSecret;

  // Fails (code -1 in `domain`) when no identifier is configured.
  [[nodiscard]] static Result<OAuthClientCredentials> forProvider(std::string_view provider, std::string_view domain);

  // Tests only: used in place of the configuration while set.
  static void setOverrideForTesting(std::string_view provider, std::optional<OAuthClientCredentials> credentials);
};

}  // namespace vog
