/*
 * Builds each service address from a host and a fixed path, with the host taken through one helper
 * so that a single process-wide override, guarded by a mutex, redirects them together.
 */
#include "destinations/amazondrive/AmazonDriveSettings.h"

#include <mutex>

namespace vog {
namespace {

constexpr const char* kTokenHost = "https://api.amazon.com";
constexpr const char* kDriveHost = "https://drive.amazonaws.com";
constexpr const char* kProfileHost = "https://api.amazon.com";

std::mutex gMutex;
std::optional<std::string> gBaseForTesting;

std::string host(const char* buildHost) {
  std::lock_guard lock(gMutex);
  // The string is copied while the lock is still held, so a concurrent change of the override
  // cannot alter it.
  return gBaseForTesting ? *gBaseForTesting : std::string(buildHost);
}

}  // namespace

std::string AmazonDriveSettings::tokenURL() { return host(kTokenHost) + "/auth/o2/token"; }
std::string AmazonDriveSettings::endpointDiscoveryURL() { return host(kDriveHost) + "/drive/v1/account/endpoint"; }
std::string AmazonDriveSettings::profileURL() { return host(kProfileHost) + "/user/profile"; }

void AmazonDriveSettings::setServiceBaseForTesting(std::optional<std::string> base) {
  std::lock_guard lock(gMutex);
  gBaseForTesting = std::move(base);
}

}  // namespace vog
