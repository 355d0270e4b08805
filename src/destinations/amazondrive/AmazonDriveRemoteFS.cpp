#include "destinations/amazondrive/AmazonDriveRemoteFS.h"

#include "destinations/oauth/AmazonDriveFactory.h"
#include "groundwork/shared/StringExtra.h"

namespace vog {

AmazonDriveRemoteFS::AmazonDriveRemoteFS(Target target) : target_(std::move(target)) {}

Result<void> AmazonDriveRemoteFS::setUp() {
  if (amazonDrive_) return {};
  auto secret = target_.secret();
  if (!secret) return fail(secret.error());
  amazonDrive_ = AmazonDriveFactory::sharedAmazonDriveFactory().amazonDriveWithTargetUUID(target_.targetUUID(), *secret);
  return {};
}

std::string AmazonDriveRemoteFS::errorDomain() const { return std::string(kErrorDomain); }

Result<void> AmazonDriveRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) {
  return {};
}

Result<bool> AmazonDriveRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                              TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->fileExistsAtPath(StringExtra::stringByDeletingTrailingSlash(path), isDirectory, delegate);
}

Result<bool> AmazonDriveRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                   TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->fileExistsAtPath(path, dataSize, delegate);
}

Result<std::vector<std::string>> AmazonDriveRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                                TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->contentsOfDirectoryAtPath(path, delegate);
}

Result<Bytes> AmazonDriveRemoteFS::contentsOfFileAtPath(std::string_view path,
                                                        DataTransferDelegate* dataTransferDelegate,
                                                        TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->contentsOfFileAtPath(path, dataTransferDelegate, delegate);
}

Result<void> AmazonDriveRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->writeData(data, path, dataTransferDelegate, delegate);
}

Result<void> AmazonDriveRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->removeItemAtPath(path, delegate);
}

Result<void> AmazonDriveRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                        TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  auto made = amazonDrive_->createDirectoryAtPath(path, withIntermediateDirectories, delegate);
  if (!made) return fail(made.error());
  return {};
}

Result<std::uint64_t> AmazonDriveRemoteFS::sizeOfItemAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->sizeOfItemAtPath(path, delegate);
}

Result<void> AmazonDriveRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                    TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->objectsAtPath(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> AmazonDriveRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                           TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->pathsOfObjectsAtPath(pathPrefix, delegate);
}

Result<bool> AmazonDriveRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by AmazonDriveRemoteFS");
}

Result<void> AmazonDriveRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*,
                                                      TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by AmazonDriveRemoteFS");
}

Result<std::uint64_t> AmazonDriveRemoteFS::freeBytesAtPath(std::string_view path,
                                                           TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  auto available = amazonDrive_->freeBytesAtPath(path, delegate);
  if (!available) return fail(available.error());
  return *available < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*available);
}

Result<void> AmazonDriveRemoteFS::moveObjectAtPath(std::string_view path, std::string_view toPath,
                                                   TargetConnectionDelegate* delegate) {
  if (auto ready = setUp(); !ready) return fail(ready.error());
  return amazonDrive_->moveItemAtPath(StringExtra::stringByDeletingTrailingSlash(path),
                                      StringExtra::stringByDeletingTrailingSlash(toPath), delegate);
}

}  // namespace vog
