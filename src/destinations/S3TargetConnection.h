// The TargetConnection of Amazon S3 and S3-compatible destinations: owns an
// S3RemoteFS and a BaseTargetConnection over it, forwards 22 operations to
// the BaseTargetConnection and lists a computer's stored objects itself, under
// "<endpoint path>/[glacier/]<computer UUID>/objects/". Made per use by
// Target::newConnection(); belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/S3RemoteFS.h"
#include "destinations/TargetConnection.h"

namespace vog {

class S3TargetConnection final : public TargetConnection {
 public:
  // Nothing remote happens.
  explicit S3TargetConnection(const Target& target);

  S3RemoteFS& s3RemoteFS() { return *s3RemoteFS_; }
  BaseTargetConnection& base() { return base_; }

  // "%s/%s%s/objects/" from the endpoint's path, "glacier/" or nothing, the computer UUID.
  static std::string objectsPrefix(const EndpointURL& endpoint, bool isGlacier, std::string_view computerUUID);
  // The records under the prefix keyed by the last component of their
  // paths (a later record with the same name replaces an earlier one). The
  // listing streams page by page into the map, which is all that is held.
  [[nodiscard]] static Result<ObjectsBySHA1> objectsByLastPathComponent(BaseTargetConnection& base,
                                                                        std::string_view prefix,
                                                                        TargetConnectionDelegate* delegate);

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
  std::unique_ptr<S3RemoteFS> s3RemoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
