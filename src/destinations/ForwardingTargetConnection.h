// A TargetConnection that answers 22 of its operations through a
// BaseTargetConnection, leaving only the listing of stored objects by SHA-1
// to the provider, whose object layout it depends on. Every provider's
// connection (and the tests' local double) derives from it. Belongs to the
// thread that uses it.
#pragma once
#include "destinations/BaseTargetConnection.h"
#include "destinations/TargetConnection.h"

namespace vog {

// A derived class gains all the overrides below by supplying forwardedBase(), and it may still
// override any of them itself. Such an override changes that one operation only, because the
// others go straight to the base object and not through each other: replacing
// contentsOfFileAtPath, for example, leaves checkedContentsOfFileAtPath as it was. The class has
// no data members, so the base object's lifetime is the derived class's concern.
class ForwardingTargetConnection : public TargetConnection {
 public:
  // The override keyword on these declarations makes a signature that drifts from TargetConnection
  // a compile error instead of a new, unrelated function.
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
  // Differs from saveBucketPlistData in name only, so the compiler will not notice when a caller
  // picks the wrong one.
  Result<void> saveBucketPlistDataProvenLater(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                              std::string_view bucketUUID, bool deleted,
                                              TargetConnectionDelegate* delegate) override;
  Result<void> saveComputerInfoProvenLater(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                           TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> pathsWithPrefix(std::string_view pathPrefix,
                                                   TargetConnectionDelegate* delegate) override;
  // Gives an ObjectMetadata record for each entry, where pathsWithPrefix gives plain strings.
  Result<std::vector<ObjectMetadata>> objectsWithPrefix(std::string_view pathPrefix,
                                                        TargetConnectionDelegate* delegate) override;
  Result<void> deleteObjectsForComputerUUID(std::string_view computerUUID,
                                            TargetConnectionDelegate* delegate) override;
  Result<void> deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) override;
  // No default arguments are declared here, so a call through this type has to spell out dataSize
  // and the delegate.
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  // The out-pointer comes after the delegate here, but before it in fileExistsAtPath and
  // restoreObjectAtPath.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<VersionedBytes> contentsOfFileAtPathWithVersion(std::string_view path,
                                                         TargetConnectionDelegate* delegate) override;
  Result<VersionedWrite> replaceDataIfVersion(std::span<const std::uint8_t> data, std::string_view path,
                                              const std::optional<std::string>& version,
                                              TargetConnectionDelegate* delegate) override;
  // Has neither a Result nor a delegate, so an empty optional is the one way it can say that it
  // has no version to give.
  std::optional<std::string> versionOfBytes(std::span<const std::uint8_t> data) override;
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate,
                         TargetConnectionDelegate* targetConnectionDelegate) override;
  Result<void> writeDataProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                    DataTransferDelegate* dataTransferDelegate,
                                    TargetConnectionDelegate* targetConnectionDelegate) override;
  // Takes no DataTransferDelegate, unlike writeDataProvenLater, so there is nowhere to hook in for
  // transfer callbacks.
  Result<void> writeOverProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                    TargetConnectionDelegate* targetConnectionDelegate) override;
  // A plain bool leaves no room for an error, so a caller cannot tell a failed lookup from an
  // ordinary answer.
  bool awaitsProof(std::string_view path) override;
  Result<WriteProof::LaterOutcome> proveWritesShownLate(TargetConnectionDelegate* delegate) override;
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  // days is unsigned: a negative argument would convert to a huge count, -1 becoming
  // 18446744073709551615, so check signed input before the call.
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<Bytes> saltDataForComputerUUID(std::string_view computerUUID, TargetConnectionDelegate* delegate) override;
  Result<std::vector<Bytes>> saltCopiesForComputerUUID(std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  // The salt is a view; if it points into a list returned by saltCopiesForComputerUUID, that list
  // must outlive the call.
  Result<void> removeOtherSaltCopies(std::span<const std::uint8_t> salt, std::string_view computerUUID,
                                     TargetConnectionDelegate* delegate) override;
  Result<void> setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                           TargetConnectionDelegate* delegate) override;
  Result<void> writeSaltDataWithoutCondition(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) override;
  Result<void> deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;


 protected:
  // Runs once for each forwarded operation, so keep it cheap, and return an object that stays
  // alive until that operation ends. A reference cannot say that there is no base, so the base
  // must exist before the first operation. Do not call the operations from a constructor or
  // destructor of this class: the derived override is not in place then, and a virtual call that
  // lands on a pure function is undefined behaviour.
  virtual BaseTargetConnection& forwardedBase() = 0;
};

}  // namespace vog
