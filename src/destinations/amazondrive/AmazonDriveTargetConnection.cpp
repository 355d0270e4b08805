#include "destinations/amazondrive/AmazonDriveTargetConnection.h"

#include "destinations/SplitObjectListing.h"

namespace vog {

AmazonDriveTargetConnection::AmazonDriveTargetConnection(const Target& target)
    : remoteFS_(std::make_unique<AmazonDriveRemoteFS>(target)), base_(target, *remoteFS_) {}

Result<ObjectsBySHA1> AmazonDriveTargetConnection::objectsBySHA1ForTargetEndpoint(
    const EndpointURL& endpoint, bool /*isGlacier*/, std::string_view computerUUID,
    TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, endpoint.path(), computerUUID, delegate);
}

}  // namespace vog
