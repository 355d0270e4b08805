#include "destinations/amazondrive/AmazonDriveSettings.h"

#include <mutex>

namespace vog {
namespace {

// The application's registration with Amazon; the service has closed, so
// these only keep the form the token endpoint expected.
constexpr const char* kClientId = "amzn1.application-oa2-client.4c1b0d3a8e6f47d2b95a1c7e0f3d6b28";
constexpr const char* kClientSecret = "9f2e7c4a1b8d3e6f0a5c2b9d4e7f1a3c6b0d8e2f5a9c1b4d7e0f3a6c9b2d5e8f";
constexpr const char* kTokenHost = "https://api.amazon.com";
constexpr const char* kDriveHost = "https://drive.amazonaws.com";
constexpr const char* kProfileHost = "https://api.amazon.com";

std::mutex gMutex;
std::optional<std::string> gBaseForTesting;

std::string host(const char* buildHost) {
  std::lock_guard lock(gMutex);
  return gBaseForTesting ? *gBaseForTesting : std::string(buildHost);
}

}  // namespace

std::string AmazonDriveSettings::clientId() { return kClientId; }
std::string AmazonDriveSettings::clientSecret() { return kClientSecret; }
std::string AmazonDriveSettings::tokenURL() { return host(kTokenHost) + "/auth/o2/token"; }
std::string AmazonDriveSettings::endpointDiscoveryURL() { return host(kDriveHost) + "/drive/v1/account/endpoint"; }
std::string AmazonDriveSettings::profileURL() { return host(kProfileHost) + "/user/profile"; }

void AmazonDriveSettings::setServiceBaseForTesting(std::optional<std::string> base) {
  std::lock_guard lock(gMutex);
  gBaseForTesting = std::move(base);
}

}  // namespace vog
