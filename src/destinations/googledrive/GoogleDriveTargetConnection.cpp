/*
 * Connects a Google Drive destination to the shared connection code and lists a computer's stored
 * objects. Both listing functions check the computer UUID, build the path of its objects folder
 * and leave the work to helpers shared with the S3 connection. One collects the objects into a
 * map, the other hands them to a callback.
 */
#include "destinations/googledrive/GoogleDriveTargetConnection.h"

#include <fmt/format.h>

#include "destinations/S3TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/shared/Try.h"

namespace vog {

// base_ receives a reference to the remote file system, so googleDriveRemoteFS_ must be declared
// before it and outlive it.
GoogleDriveTargetConnection::GoogleDriveTargetConnection(const Target& target)
    : googleDriveRemoteFS_(std::make_unique<GoogleDriveRemoteFS>(target)), base_(target, *googleDriveRemoteFS_) {}

Result<ObjectsBySHA1> GoogleDriveTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                          std::string_view computerUUID,
                                                                          TargetConnectionDelegate* delegate) {
  // The UUID becomes a path component, so its shape is checked first. With the endpoint path
  // "/backup" the listing covers "/backup/<computerUUID>/objects/". The unnamed flag has no effect
  // here.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", googleDriveRemoteFS_->errorDomain()));
  return S3TargetConnection::objectsByLastPathComponent(
      base_, fmt::format("{}/{}/objects/", endpoint.path(), computerUUID), delegate);
}

Result<void> GoogleDriveTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                               std::string_view computerUUID,
                                                                               const SHA1ObjectFn& fn,
                                                                               TargetConnectionDelegate* delegate) {
  // A malformed UUID returns an error before the callback is called even once.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", googleDriveRemoteFS_->errorDomain()));
  return S3TargetConnection::forEachObjectByLastPathComponent(
      base_, fmt::format("{}/{}/objects/", endpoint.path(), computerUUID), fn, delegate);
}

}  // namespace vog
