/*
 * Answers the per-computer object queries by building the path prefix of that computer's objects
 * and letting the S3TargetConnection helpers list it through base_; one method returns the objects
 * together, the other hands them to a callback. The unnamed bool has no effect here.
 */
#include "destinations/gcs/GCSTargetConnection.h"

#include <fmt/format.h>

#include "destinations/S3TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/shared/Try.h"

namespace vog {

GCSTargetConnection::GCSTargetConnection(const Target& target)
    : gcsRemoteFS_(std::make_unique<GCSRemoteFS>(target)), base_(target, *gcsRemoteFS_) {}

Result<ObjectsBySHA1> GCSTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                          std::string_view computerUUID,
                                                                          TargetConnectionDelegate* delegate) {
  // The UUID becomes part of the prefix as it stands, so its shape is checked before the path is
  // built.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", gcsRemoteFS_->errorDomain()));
  return S3TargetConnection::objectsByLastPathComponent(
      base_, fmt::format("{}/{}/objects/", endpoint.path(), computerUUID), delegate);
}

Result<void> GCSTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                       std::string_view computerUUID,
                                                                       const SHA1ObjectFn& fn,
                                                                       TargetConnectionDelegate* delegate) {
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", gcsRemoteFS_->errorDomain()));
  // An endpoint path of "/123/bkt" gives the prefix "/123/bkt/<computerUUID>/objects/".
  return S3TargetConnection::forEachObjectByLastPathComponent(
      base_, fmt::format("{}/{}/objects/", endpoint.path(), computerUUID), fn, delegate);
}

}  // namespace vog
