// The 23 operations through which the repository and the backup engine reach
// a destination, whatever its provider: the computer and folder listings, the
// folder configurations, computer information and salt of the shared layout,
// the listing of stored objects, and whole-file reads, writes, removals, sizes
// and cold-storage restores on paths the caller builds. Made by
// Target::newConnection(); the caller owns it and uses it from one thread.
// Missing files are code -2 in the provider's domain; callers test the code.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/remote/VersionedObject.h"
#include "groundwork/remote/WriteProof.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/Try.h"

namespace vog {

class EndpointURL;

// Object name (its SHA-1 in hexadecimal) to its listing record.
using ObjectsBySHA1 = std::unordered_map<std::string, ObjectMetadata>;

class TargetConnection {
 public:
  virtual ~TargetConnection() = default;

  // 1
  [[nodiscard]] virtual Result<void> updateFingerprintWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate) = 0;
  // 2: the UUID-named entries of the endpoint's folder, in listing order.
  [[nodiscard]] virtual Result<std::vector<std::string>> computerUUIDsWithDelegate(
      TargetConnectionDelegate* delegate) = 0;
  // 3: the UUID-named entries of "<P>/<C>/buckets/" (or "deletedbuckets/").
  [[nodiscard]] virtual Result<std::vector<std::string>> bucketUUIDsForComputerUUID(
      std::string_view computerUUID, bool deleted, TargetConnectionDelegate* delegate) = 0;
  // 4-6: the folder configuration "<P>/<C>/buckets|deletedbuckets/<B>".
  [[nodiscard]] virtual Result<Bytes> bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                     std::string_view bucketUUID, bool deleted,
                                                                     TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> saveBucketPlistData(std::span<const std::uint8_t> data,
                                                         std::string_view computerUUID, std::string_view bucketUUID,
                                                         bool deleted, TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                          std::string_view bucketUUID, bool deleted,
                                                                          TargetConnectionDelegate* delegate) = 0;
  // 7-8: "<P>/<C>/computerinfo".
  [[nodiscard]] virtual Result<Bytes> computerInfoForComputerUUID(std::string_view computerUUID,
                                                                  TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> saveComputerInfo(std::span<const std::uint8_t> data,
                                                      std::string_view computerUUID,
                                                      TargetConnectionDelegate* delegate) = 0;
  // saveBucketPlistData and saveComputerInfo, except that a write the
  // destination does not show yet right after it (nothing there, or the
  // version before) succeeds at once as awaiting its proof, proven with the
  // connection's other such writes by proveWritesShownLate
  // (writeOverProvenLater). The caller lets nothing rely on it before, and
  // proves it before its job reports success. These defaults prove at once.
  [[nodiscard]] virtual Result<void> saveBucketPlistDataProvenLater(std::span<const std::uint8_t> data,
                                                                    std::string_view computerUUID,
                                                                    std::string_view bucketUUID, bool deleted,
                                                                    TargetConnectionDelegate* delegate) {
    return saveBucketPlistData(data, computerUUID, bucketUUID, deleted, delegate);
  }
  [[nodiscard]] virtual Result<void> saveComputerInfoProvenLater(std::span<const std::uint8_t> data,
                                                                 std::string_view computerUUID,
                                                                 TargetConnectionDelegate* delegate) {
    return saveComputerInfo(data, computerUUID, delegate);
  }
  // 9: every stored object of the computer (of the Glacier storage class when
  // isGlacier), keyed by name; the provider decides where they lie.
  [[nodiscard]] virtual Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                             bool isGlacier,
                                                                             std::string_view computerUUID,
                                                                             TargetConnectionDelegate* delegate) = 0;
  // The same records handed to `fn` one by one as the listing goes, so that
  // a caller keeps them only in its own form and never beside a full copy;
  // a later record of one SHA-1 replaces an earlier one at the caller. An
  // error of `fn` ends the listing with it. This default lists into the map
  // first; providers whose listing streams hand each record on at once.
  using SHA1ObjectFn = std::function<Result<void>(const std::string& sha1, const ObjectMetadata& metadata)>;
  [[nodiscard]] virtual Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                                          std::string_view computerUUID,
                                                                          const SHA1ObjectFn& fn,
                                                                          TargetConnectionDelegate* delegate) {
    VOG_TRY(objects, objectsBySHA1ForTargetEndpoint(endpoint, isGlacier, computerUUID, delegate));
    for (const auto& [sha1, metadata] : objects) VOG_TRYV(fn(sha1, metadata));
    return {};
  }
  // 10: the full paths of every object under the prefix.
  [[nodiscard]] virtual Result<std::vector<std::string>> pathsWithPrefix(std::string_view pathPrefix,
                                                                         TargetConnectionDelegate* delegate) = 0;
  // The same objects with what the listing shows of each (size, date,
  // digest), where the destination's listing shows it; this default lists
  // the paths alone (size -1, no date, no digest).
  [[nodiscard]] virtual Result<std::vector<ObjectMetadata>> objectsWithPrefix(std::string_view pathPrefix,
                                                                              TargetConnectionDelegate* delegate) {
    VOG_TRY(paths, pathsWithPrefix(pathPrefix, delegate));
    std::vector<ObjectMetadata> objects;
    objects.reserve(paths.size());
    for (std::string& path : paths) objects.emplace_back(std::move(path), Date(), -1, std::string());
    return objects;
  }
  // 11: removes the computer's folder "<P>/<C>" with everything in it.
  [[nodiscard]] virtual Result<void> deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                                  TargetConnectionDelegate* delegate) = 0;
  // 12: removes each path in order, stopping at the first failure.
  [[nodiscard]] virtual Result<void> deletePaths(std::span<const std::string> paths,
                                                 TargetConnectionDelegate* delegate) = 0;
  // 13-19: on whole paths.
  [[nodiscard]] virtual Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                      TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<Bytes> contentsOfFileAtPath(std::string_view path,
                                                           TargetConnectionDelegate* delegate) = 0;
  // The same, its bytes checked against the digest the destination sends
  // with them where it sends one (RemoteFS::checkedContentsOfFileAtPath):
  // bytes that do not have it fail with ErrorCode::DigestMismatch. Whether
  // the destination's digests are of the bytes (DigestTrust) is the
  // caller's to judge. This default reads plainly.
  [[nodiscard]] virtual Result<Bytes> checkedContentsOfFileAtPath(std::string_view path,
                                                                  TargetConnectionDelegate* delegate,
                                                                  bool* digestMatched) {
    if (digestMatched != nullptr) *digestMatched = false;
    return contentsOfFileAtPath(path, delegate);
  }
  [[nodiscard]] virtual Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                               DataTransferDelegate* dataTransferDelegate,
                                               TargetConnectionDelegate* targetConnectionDelegate) = 0;
  // The file with its version, and the write that replaces it only where
  // it is still that version (RemoteFS::contentsOfFileAtPathWithVersion,
  // RemoteFS::replaceDataIfVersion). These defaults name no version and
  // refuse the write with -36 (ErrorCode::ConditionRefused).
  [[nodiscard]] virtual Result<VersionedBytes> contentsOfFileAtPathWithVersion(std::string_view path,
                                                                               TargetConnectionDelegate* delegate) {
    VOG_TRY(data, contentsOfFileAtPath(path, delegate));
    return VersionedBytes{std::move(data), {}};
  }
  [[nodiscard]] virtual Result<VersionedWrite> replaceDataIfVersion(std::span<const std::uint8_t> data,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& version,
                                                                    TargetConnectionDelegate* delegate) {
    (void)data, (void)path, (void)version, (void)delegate;
    return fail(Error("TargetConnectionErrorDomain", ErrorCode::ConditionRefused,
                      "this destination cannot replace a file only where it is still the version read"));
  }
  // RemoteFS::versionOfBytes; this default knows none.
  virtual std::optional<std::string> versionOfBytes(std::span<const std::uint8_t> data) {
    (void)data;
    return std::nullopt;
  }
  // writeData, except that a write the destination does not show yet right
  // after it (a server that shows writes late) succeeds at once as awaiting
  // its proof (awaitsProof), and proveWritesShownLate proves every such
  // write together (RemoteFS::writeDataProvenLater). The caller lets
  // nothing rely on such a write before. This default proves at once.
  [[nodiscard]] virtual Result<void> writeDataProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                          DataTransferDelegate* dataTransferDelegate,
                                                          TargetConnectionDelegate* targetConnectionDelegate) {
    return writeData(data, path, dataTransferDelegate, targetConnectionDelegate);
  }
  // writeDataProvenLater for a write over a file that may hold another
  // version (a folder's head): a read-back that still shows the version
  // before is proven later too. This default proves at once.
  [[nodiscard]] virtual Result<void> writeOverProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                          TargetConnectionDelegate* targetConnectionDelegate) {
    return writeData(data, path, nullptr, targetConnectionDelegate);
  }
  virtual bool awaitsProof(std::string_view path) {
    (void)path;
    return false;
  }
  [[nodiscard]] virtual Result<WriteProof::LaterOutcome> proveWritesShownLate(TargetConnectionDelegate* delegate) {
    (void)delegate;
    return WriteProof::LaterOutcome{};
  }
  [[nodiscard]] virtual Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> sizeOfItemAtPath(std::string_view path,
                                                               TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<bool> isObjectRestoredAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                         bool* alreadyRestoredOrRestoring,
                                                         TargetConnectionDelegate* delegate) = 0;
  // 20-22: "<P>/<C>/salt". The read is checked against the digest the
  // service sends with it (RemoteFS::checkedContentsOfFileAtPath), always:
  // whether a mismatch is damage is the caller's to judge.
  [[nodiscard]] virtual Result<Bytes> saltDataForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) = 0;
  // Create-only (RemoteFS::createData): a salt already there is never
  // replaced, and answers -35 (ErrorCode::AlreadyExists).
  [[nodiscard]] virtual Result<void> setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                 TargetConnectionDelegate* delegate) = 0;
  // A plain write of the salt, replacing whatever is there: only for a
  // server that refuses the create-only write (-36), after the caller made
  // sure that no salt is there.
  [[nodiscard]] virtual Result<void> writeSaltDataWithoutCondition(std::span<const std::uint8_t> data,
                                                                   std::string_view computerUUID,
                                                                   TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                                   TargetConnectionDelegate* delegate) = 0;
  // Every copy of the salt where the destination keeps several
  // (RemoteFS::contentsOfEveryCopyOfFileAtPath), the one reads use first.
  [[nodiscard]] virtual Result<std::vector<Bytes>> saltCopiesForComputerUUID(std::string_view computerUUID,
                                                                             TargetConnectionDelegate* delegate) = 0;
  // The salt was read and confirmed as `salt`: where the destination keeps
  // other copies of it (RemoteFS::removeOtherCopiesOfFileAtPath), they go
  // now, once a copy reads back whole as `salt`.
  [[nodiscard]] virtual Result<void> removeOtherSaltCopies(std::span<const std::uint8_t> salt,
                                                           std::string_view computerUUID,
                                                           TargetConnectionDelegate* delegate) = 0;
  // 23
  [[nodiscard]] virtual Result<std::uint64_t> freeBytesAtPath(std::string_view path,
                                                              TargetConnectionDelegate* delegate) = 0;
};

}  // namespace vog
