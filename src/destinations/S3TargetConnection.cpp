#include "destinations/S3TargetConnection.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"

namespace vog {
namespace {

class ObjectsBySHA1Receiver final : public S3Receiver {
 public:
  explicit ObjectsBySHA1Receiver(ObjectsBySHA1& objects) : objects_(objects) {}
  Result<void> receiveS3ObjectMetadata(const S3ObjectMetadata& metadata) override {
    const std::string& path = metadata.path();
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    objects_.insert_or_assign(std::move(name), metadata);
    return {};
  }

 private:
  ObjectsBySHA1& objects_;
};

}  // namespace

S3TargetConnection::S3TargetConnection(const Target& target)
    : s3RemoteFS_(std::make_unique<S3RemoteFS>(target)), base_(target, *s3RemoteFS_) {}

std::string S3TargetConnection::objectsPrefix(const EndpointURL& endpoint, bool isGlacier,
                                              std::string_view computerUUID) {
  return fmt::format("{}/{}{}/objects/", endpoint.path(), isGlacier ? "glacier/" : "", computerUUID);
}

Result<ObjectsBySHA1> S3TargetConnection::objectsByLastPathComponent(BaseTargetConnection& base,
                                                                     std::string_view prefix,
                                                                     TargetConnectionDelegate* delegate) {
  ObjectsBySHA1 objects;
  ObjectsBySHA1Receiver receiver(objects);
  if (auto listed = base.objectsWithPrefix(prefix, receiver, delegate); !listed) return fail(listed.error());
  return objects;
}

Result<ObjectsBySHA1> S3TargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                         bool isGlacier,
                                                                         std::string_view computerUUID,
                                                                         TargetConnectionDelegate* delegate) {
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", s3RemoteFS_->errorDomain()); !checked)
    return fail(checked.error());
  return objectsByLastPathComponent(base_, objectsPrefix(endpoint, isGlacier, computerUUID), delegate);
}

Result<void> S3TargetConnection::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return base_.updateFingerprintWithTargetConnectionDelegate(delegate);
}
Result<std::vector<std::string>> S3TargetConnection::computerUUIDsWithDelegate(TargetConnectionDelegate* delegate) {
  return base_.computerUUIDsWithDelegate(delegate);
}
Result<std::vector<std::string>> S3TargetConnection::bucketUUIDsForComputerUUID(std::string_view computerUUID,
                                                                                bool deleted,
                                                                                TargetConnectionDelegate* delegate) {
  return base_.bucketUUIDsForComputerUUID(computerUUID, deleted, delegate);
}
Result<Bytes> S3TargetConnection::bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                 std::string_view bucketUUID, bool deleted,
                                                                 TargetConnectionDelegate* delegate) {
  return base_.bucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
Result<void> S3TargetConnection::saveBucketPlistData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                     std::string_view bucketUUID, bool deleted,
                                                     TargetConnectionDelegate* delegate) {
  return base_.saveBucketPlistData(data, computerUUID, bucketUUID, deleted, delegate);
}
Result<void> S3TargetConnection::deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                      std::string_view bucketUUID, bool deleted,
                                                                      TargetConnectionDelegate* delegate) {
  return base_.deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
Result<Bytes> S3TargetConnection::computerInfoForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return base_.computerInfoForComputerUUID(computerUUID, delegate);
}
Result<void> S3TargetConnection::saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                  TargetConnectionDelegate* delegate) {
  return base_.saveComputerInfo(data, computerUUID, delegate);
}
Result<std::vector<std::string>> S3TargetConnection::pathsWithPrefix(std::string_view pathPrefix,
                                                                     TargetConnectionDelegate* delegate) {
  return base_.pathsWithPrefix(pathPrefix, delegate);
}
Result<void> S3TargetConnection::deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return base_.deleteObjectsForComputerUUID(computerUUID, delegate);
}
Result<void> S3TargetConnection::deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) {
  return base_.deletePaths(paths, delegate);
}
Result<bool> S3TargetConnection::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                  TargetConnectionDelegate* delegate) {
  return base_.fileExistsAtPath(path, dataSize, delegate);
}
Result<Bytes> S3TargetConnection::contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.contentsOfFileAtPath(path, delegate);
}
Result<void> S3TargetConnection::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* targetConnectionDelegate) {
  return base_.writeData(data, path, dataTransferDelegate, targetConnectionDelegate);
}
Result<void> S3TargetConnection::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.removeItemAtPath(path, delegate);
}
Result<std::uint64_t> S3TargetConnection::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.sizeOfItemAtPath(path, delegate);
}
Result<bool> S3TargetConnection::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.isObjectRestoredAtPath(path, delegate);
}
Result<void> S3TargetConnection::restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                     bool* alreadyRestoredOrRestoring,
                                                     TargetConnectionDelegate* delegate) {
  return base_.restoreObjectAtPath(path, days, alreadyRestoredOrRestoring, delegate);
}
Result<Bytes> S3TargetConnection::saltDataForComputerUUID(std::string_view computerUUID,
                                                          TargetConnectionDelegate* delegate) {
  return base_.saltDataForComputerUUID(computerUUID, delegate);
}
Result<void> S3TargetConnection::setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) {
  return base_.setSaltData(data, computerUUID, delegate);
}
Result<void> S3TargetConnection::deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  return base_.deleteSaltDataForComputerUUID(computerUUID, delegate);
}
Result<std::uint64_t> S3TargetConnection::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.freeBytesAtPath(path, delegate);
}

}  // namespace vog
