// The part of the destination layout every provider shares: one folder per
// computer, named by its UUID, under the endpoint's path, holding the folder
// configurations ("buckets", "deletedbuckets"), "computerinfo" and "salt";
// and 22 of the 23 TargetConnection operations over a provider's RemoteFS.
// Each provider's connection class owns its RemoteFS and one of these over
// it, forwards the 22 operations and lists stored objects itself. UUIDs are
// checked for the UUID shape before they become part of a path. In a
// computer's list of folders, a name that looks like a damaged folder UUID
// (or names that change between reads) is read again, then fails; other
// names were stored so and are skipped with a warning. The computers' list
// keeps the UUID-shaped names only. Used from one thread, like the
// connection that owns it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "groundwork/remote/ObjectReceiver.h"

namespace vog {

class BaseTargetConnection {
 public:
  // Keeps the record and the RemoteFS, which must outlive this object (its
  // owner, the connection, destroys this first). Nothing remote happens.
  BaseTargetConnection(Target target, RemoteFS& remoteFS);

  const Target& target() const { return target_; }
  RemoteFS& remoteFS() { return remoteFS_; }
  // The endpoint's path, or "" when that path is "/".
  const std::string& pathPrefix() const { return pathPrefix_; }

  // Layout paths; the UUIDs must already be checked.
  std::string computerPath(std::string_view computerUUID) const;
  std::string bucketPlistPath(std::string_view computerUUID, std::string_view bucketUUID, bool deleted) const;
  std::string computerInfoPath(std::string_view computerUUID) const;
  std::string saltPath(std::string_view computerUUID) const;

  // Every object record under the prefix, collected; the streaming form hands
  // each to the receiver as the listing goes.
  [[nodiscard]] Result<std::vector<ObjectMetadata>> objectsWithPrefix(std::string_view pathPrefix,
                                                                        TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> objectsWithPrefix(std::string_view pathPrefix, ObjectReceiver& receiver,
                                               TargetConnectionDelegate* delegate);

  // The TargetConnection operations 1 to 8 and 10 to 23.
  [[nodiscard]] Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> computerUUIDsWithDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> bucketUUIDsForComputerUUID(std::string_view computerUUID,
                                                                            bool deleted,
                                                                            TargetConnectionDelegate* delegate);
  // A name in a list of folders that is no UUID but has a UUID's length,
  // or only a UUID's characters: one damaged on the way.
  static bool looksLikeDamagedUUID(std::string_view name);
  [[nodiscard]] Result<Bytes> bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                             std::string_view bucketUUID, bool deleted,
                                                             TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> saveBucketPlistData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                 std::string_view bucketUUID, bool deleted,
                                                 TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                  std::string_view bucketUUID, bool deleted,
                                                                  TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> computerInfoForComputerUUID(std::string_view computerUUID,
                                                          TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                              TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> saveBucketPlistDataProvenLater(std::span<const std::uint8_t> data,
                                                            std::string_view computerUUID, std::string_view bucketUUID,
                                                            bool deleted, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> saveComputerInfoProvenLater(std::span<const std::uint8_t> data,
                                                         std::string_view computerUUID,
                                                         TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> pathsWithPrefix(std::string_view pathPrefix,
                                                                 TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                          TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                              TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                          bool* digestMatched);
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                       DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* targetConnectionDelegate);
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                 bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> saltDataForComputerUUID(std::string_view computerUUID,
                                                      TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                         TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<Bytes>> saltCopiesForComputerUUID(std::string_view computerUUID,
                                                                     TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> removeOtherSaltCopies(std::span<const std::uint8_t> salt, std::string_view computerUUID,
                                                   TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> writeSaltDataWithoutCondition(std::span<const std::uint8_t> data,
                                                           std::string_view computerUUID,
                                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate);

 private:
  Result<void> checkUUID(std::string_view uuid, std::string_view what) const;
  Result<std::vector<std::string>> uuidNamesInDirectory(const std::string& path, TargetConnectionDelegate* delegate);

  Target target_;
  RemoteFS& remoteFS_;
  std::string pathPrefix_;
};

}  // namespace vog
