/*
 * Gives a OneDrive target its object listings: the connection owns the remote file system, and
 * both listing methods pass the base connection built on it to SplitObjectListing, with the base's
 * own path prefix.
 */
#include "destinations/onedrive/OneDriveTargetConnection.h"

#include "destinations/SplitObjectListing.h"

namespace vog {

// The base keeps to the file system made here, so oneDriveRemoteFS_ must be declared before base_:
// members are initialised in declaration order, whatever this list says.
OneDriveTargetConnection::OneDriveTargetConnection(const Target& target)
    : oneDriveRemoteFS_(std::make_unique<OneDriveRemoteFS>(target)), base_(target, *oneDriveRemoteFS_) {}

Result<ObjectsBySHA1> OneDriveTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                              std::string_view computerUUID,
                                                                              TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, base_.pathPrefix(), computerUUID, delegate);
}

Result<void> OneDriveTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                            std::string_view computerUUID,
                                                                            const SHA1ObjectFn& fn,
                                                                            TargetConnectionDelegate* delegate) {
  return SplitObjectListing::forEachObjectBySHA1(base_, base_.pathPrefix(), computerUUID, fn, delegate);
}

}  // namespace vog
