#include "destinations/onedrive/OneDriveTargetConnection.h"

#include "destinations/SplitObjectListing.h"

namespace vog {

OneDriveTargetConnection::OneDriveTargetConnection(const Target& target)
    : oneDriveRemoteFS_(std::make_unique<OneDriveRemoteFS>(target)), base_(target, *oneDriveRemoteFS_) {}

Result<ObjectsBySHA1> OneDriveTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                              std::string_view computerUUID,
                                                                              TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, base_.pathPrefix(), computerUUID, delegate);
}

}  // namespace vog
