// The build's settings for Amazon Drive: the three fixed service addresses
// (the OAuth token endpoint, the endpoint-discovery address and the account
// profile). The client registration is OAuthClientCredentials' "AmazonDrive".
// Tests point the three addresses at a loopback server. Safe on any thread.
#pragma once
#include <optional>
#include <string>

namespace vog {

class AmazonDriveSettings {
 public:
  // "https://<token host>/auth/o2/token"
  static std::string tokenURL();
  // "https://<drive host>/drive/v1/account/endpoint"
  static std::string endpointDiscoveryURL();
  // "https://<profile host>/user/profile"
  static std::string profileURL();

  // Tests only: "scheme://host:port" that replaces the scheme and host of
  // all three addresses; nullopt restores the build's hosts.
  static void setServiceBaseForTesting(std::optional<std::string> base);
};

}  // namespace vog
