#include "destinations/amazondrive/AmazonDriveTargetConnection.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/ObjectPathSHA1.h"

namespace vog {
namespace {

class ObjectsBySHA1Receiver final : public S3Receiver {
 public:
  explicit ObjectsBySHA1Receiver(ObjectsBySHA1& objects) : objects_(objects) {}
  Result<void> receiveS3ObjectMetadata(const S3ObjectMetadata& metadata) override {
    if (auto sha1 = sha1FromObjectPath(metadata.path())) objects_.insert_or_assign(std::move(*sha1), metadata);
    return {};
  }

 private:
  ObjectsBySHA1& objects_;
};

}  // namespace

AmazonDriveTargetConnection::AmazonDriveTargetConnection(const Target& target)
    : remoteFS_(std::make_unique<AmazonDriveRemoteFS>(target)), base_(target, *remoteFS_) {}

Result<ObjectsBySHA1> AmazonDriveTargetConnection::objectsBySHA1ForTargetEndpoint(
    const EndpointURL& endpoint, bool /*isGlacier*/, std::string_view computerUUID,
    TargetConnectionDelegate* delegate) {
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", remoteFS_->errorDomain()); !checked)
    return fail(checked.error());
  ObjectsBySHA1 objects;
  ObjectsBySHA1Receiver receiver(objects);
  const std::string prefix = fmt::format("{}/{}/objects/", endpoint.path(), computerUUID);
  if (auto listed = base_.objectsWithPrefix(prefix, receiver, delegate); !listed) return fail(listed.error());
  return objects;
}

}  // namespace vog
