#include "destinations/sftp/SFTPTargetConnection.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/ObjectPathSHA1.h"

namespace vog {
namespace {

class ObjectsBySHA1Receiver final : public S3Receiver {
 public:
  explicit ObjectsBySHA1Receiver(ObjectsBySHA1& objects) : objects_(objects) {}
  Result<void> receiveS3ObjectMetadata(const S3ObjectMetadata& metadata) override {
    // Names of other shapes are logged by the path reader and left out.
    if (auto sha1 = sha1FromObjectPath(metadata.path())) objects_.insert_or_assign(std::move(*sha1), metadata);
    return {};
  }

 private:
  ObjectsBySHA1& objects_;
};

std::string endpointPrefix(const EndpointURL& endpoint) { return endpoint.path() == "/" ? "" : endpoint.path(); }

}  // namespace

std::string SFTPTargetConnection::tempDirForEndpoint(const EndpointURL& endpoint) {
  return endpointPrefix(endpoint) + "/temp";
}

SFTPTargetConnection::SFTPTargetConnection(const Target& target)
    : sftpRemoteFS_(std::make_unique<SFTPRemoteFS>(target, tempDirForEndpoint(target.endpoint()))),
      base_(target, *sftpRemoteFS_) {}

Result<ObjectsBySHA1> SFTPTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                           std::string_view computerUUID,
                                                                           TargetConnectionDelegate* delegate) {
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", sftpRemoteFS_->errorDomain()); !checked)
    return fail(checked.error());
  ObjectsBySHA1 objects;
  ObjectsBySHA1Receiver receiver(objects);
  const std::string prefix = fmt::format("{}/{}/objects/", endpointPrefix(endpoint), computerUUID);
  if (auto listed = base_.objectsWithPrefix(prefix, receiver, delegate); !listed) return fail(listed.error());
  return objects;
}

}  // namespace vog
