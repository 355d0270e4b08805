// The TargetConnection of a LocalRemoteFS, laid out like an S3-family
// destination (stored objects under "<endpoint path>/[glacier/]<computer>/
// objects/"), for repository and engine tests. Several connections may share
// one LocalRemoteFS, so that a test sees every call any of them makes and
// injects faults in one place; installAsConnectionMaker() makes
// Target::newConnection() hand out such connections. Belongs to one thread,
// like every connection.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/TargetConnection.h"
#include "support/LocalRemoteFS.h"

namespace vog::test {

class LocalTargetConnection final : public TargetConnection {
 public:
  LocalTargetConnection(const Target& target, std::shared_ptr<LocalRemoteFS> remoteFS);

  LocalRemoteFS& remoteFS() { return *remoteFS_; }
  BaseTargetConnection& base() { return base_; }

  // Until uninstallConnectionMaker(), every Target::newConnection() returns a
  // LocalTargetConnection over this RemoteFS, whatever the destination type.
  static void installAsConnectionMaker(std::shared_ptr<LocalRemoteFS> remoteFS);
  static void uninstallConnectionMaker();

  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> computerUUIDsWithDelegate(TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> bucketUUIDsForComputerUUID(std::string_view computerUUID, bool deleted,
                                                              TargetConnectionDelegate* delegate) override;
  Result<Bytes> bucketPlistDataForComputerUUID(std::string_view computerUUID, std::string_view bucketUUID,
                                               bool deleted, TargetConnectionDelegate* delegate) override;
  Result<void> saveBucketPlistData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                   std::string_view bucketUUID, bool deleted,
                                   TargetConnectionDelegate* delegate) override;
  Result<void> deleteBucketPlistDataForComputerUUID(std::string_view computerUUID, std::string_view bucketUUID,
                                                    bool deleted, TargetConnectionDelegate* delegate) override;
  Result<Bytes> computerInfoForComputerUUID(std::string_view computerUUID,
                                            TargetConnectionDelegate* delegate) override;
  Result<void> saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                TargetConnectionDelegate* delegate) override;
  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> pathsWithPrefix(std::string_view pathPrefix,
                                                   TargetConnectionDelegate* delegate) override;
  Result<void> deleteObjectsForComputerUUID(std::string_view computerUUID,
                                            TargetConnectionDelegate* delegate) override;
  Result<void> deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate,
                         TargetConnectionDelegate* targetConnectionDelegate) override;
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<Bytes> saltDataForComputerUUID(std::string_view computerUUID, TargetConnectionDelegate* delegate) override;
  Result<void> setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                           TargetConnectionDelegate* delegate) override;
  Result<void> deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  std::shared_ptr<LocalRemoteFS> remoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog::test
