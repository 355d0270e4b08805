#include "support/LocalTargetConnection.h"

#include "destinations/S3TargetConnection.h"
#include "destinations/UUIDShape.h"

namespace vog::test {

LocalTargetConnection::LocalTargetConnection(const Target& target, std::shared_ptr<LocalRemoteFS> remoteFS)
    : remoteFS_(std::move(remoteFS)), base_(target, *remoteFS_) {}

void LocalTargetConnection::installAsConnectionMaker(std::shared_ptr<LocalRemoteFS> remoteFS) {
  Target::setConnectionMakerForTesting(
      [remoteFS](const Target& target) -> Result<std::unique_ptr<TargetConnection>> {
        return std::make_unique<LocalTargetConnection>(target, remoteFS);
      });
}

void LocalTargetConnection::uninstallConnectionMaker() { Target::setConnectionMakerForTesting(nullptr); }

Result<ObjectsBySHA1> LocalTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                            bool isGlacier,
                                                                            std::string_view computerUUID,
                                                                            TargetConnectionDelegate* delegate) {
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", remoteFS_->errorDomain()); !checked)
    return fail(checked.error());
  return S3TargetConnection::objectsByLastPathComponent(
      base_, S3TargetConnection::objectsPrefix(endpoint, isGlacier, computerUUID), delegate);
}

Result<void> LocalTargetConnection::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return base_.updateFingerprintWithTargetConnectionDelegate(delegate);
}
Result<std::vector<std::string>> LocalTargetConnection::computerUUIDsWithDelegate(TargetConnectionDelegate* delegate) {
  return base_.computerUUIDsWithDelegate(delegate);
}
Result<std::vector<std::string>> LocalTargetConnection::bucketUUIDsForComputerUUID(std::string_view computerUUID,
                                                                                bool deleted,
                                                                                TargetConnectionDelegate* delegate) {
  return base_.bucketUUIDsForComputerUUID(computerUUID, deleted, delegate);
}
Result<Bytes> LocalTargetConnection::bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                 std::string_view bucketUUID, bool deleted,
                                                                 TargetConnectionDelegate* delegate) {
  return base_.bucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
Result<void> LocalTargetConnection::saveBucketPlistData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                     std::string_view bucketUUID, bool deleted,
                                                     TargetConnectionDelegate* delegate) {
  return base_.saveBucketPlistData(data, computerUUID, bucketUUID, deleted, delegate);
}
Result<void> LocalTargetConnection::deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                      std::string_view bucketUUID, bool deleted,
                                                                      TargetConnectionDelegate* delegate) {
  return base_.deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
Result<Bytes> LocalTargetConnection::computerInfoForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return base_.computerInfoForComputerUUID(computerUUID, delegate);
}
Result<void> LocalTargetConnection::saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                  TargetConnectionDelegate* delegate) {
  return base_.saveComputerInfo(data, computerUUID, delegate);
}
Result<std::vector<std::string>> LocalTargetConnection::pathsWithPrefix(std::string_view pathPrefix,
                                                                     TargetConnectionDelegate* delegate) {
  return base_.pathsWithPrefix(pathPrefix, delegate);
}
Result<void> LocalTargetConnection::deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return base_.deleteObjectsForComputerUUID(computerUUID, delegate);
}
Result<void> LocalTargetConnection::deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) {
  return base_.deletePaths(paths, delegate);
}
Result<bool> LocalTargetConnection::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                  TargetConnectionDelegate* delegate) {
  return base_.fileExistsAtPath(path, dataSize, delegate);
}
Result<Bytes> LocalTargetConnection::contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.contentsOfFileAtPath(path, delegate);
}
Result<void> LocalTargetConnection::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* targetConnectionDelegate) {
  return base_.writeData(data, path, dataTransferDelegate, targetConnectionDelegate);
}
Result<void> LocalTargetConnection::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.removeItemAtPath(path, delegate);
}
Result<std::uint64_t> LocalTargetConnection::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.sizeOfItemAtPath(path, delegate);
}
Result<bool> LocalTargetConnection::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.isObjectRestoredAtPath(path, delegate);
}
Result<void> LocalTargetConnection::restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                     bool* alreadyRestoredOrRestoring,
                                                     TargetConnectionDelegate* delegate) {
  return base_.restoreObjectAtPath(path, days, alreadyRestoredOrRestoring, delegate);
}
Result<Bytes> LocalTargetConnection::saltDataForComputerUUID(std::string_view computerUUID,
                                                          TargetConnectionDelegate* delegate) {
  return base_.saltDataForComputerUUID(computerUUID, delegate);
}
Result<void> LocalTargetConnection::setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) {
  return base_.setSaltData(data, computerUUID, delegate);
}
Result<void> LocalTargetConnection::deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  return base_.deleteSaltDataForComputerUUID(computerUUID, delegate);
}
Result<std::uint64_t> LocalTargetConnection::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return base_.freeBytesAtPath(path, delegate);
}

}  // namespace vog::test
