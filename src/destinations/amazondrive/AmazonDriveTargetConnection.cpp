/*
 * Answers both object listings by running SplitObjectListing over the base connection with that
 * connection's own path prefix, so the endpoint passed in has no influence on what is listed.
 */
#include "destinations/amazondrive/AmazonDriveTargetConnection.h"

#include "destinations/SplitObjectListing.h"

namespace vog {

AmazonDriveTargetConnection::AmazonDriveTargetConnection(const Target& target)
    : remoteFS_(std::make_unique<AmazonDriveRemoteFS>(target)), base_(target, *remoteFS_) {}

Result<ObjectsBySHA1> AmazonDriveTargetConnection::objectsBySHA1ForTargetEndpoint(
    const EndpointURL& /*endpoint: the prefix is the connection's own*/, bool /*isGlacier*/, std::string_view computerUUID,
    TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, base_.pathPrefix(), computerUUID, delegate);
}

Result<void> AmazonDriveTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                               std::string_view computerUUID,
                                                                               const SHA1ObjectFn& fn,
                                                                               TargetConnectionDelegate* delegate) {
  // The caller's function goes straight to the listing code, so no map is built here, and a
  // failure comes back to the caller unchanged.
  return SplitObjectListing::forEachObjectBySHA1(base_, base_.pathPrefix(), computerUUID, fn, delegate);
}

}  // namespace vog
