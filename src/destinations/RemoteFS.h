// A small file-system view of one storage provider: existence, listing,
// whole-file read and atomic write, removal, sizes, object listings,
// cold-storage restore and free space. Each provider implements it once;
// BaseTargetConnection builds the destination layout on top. Paths are in
// the provider's path space and begin with the endpoint's path. A missing
// file is code -2 in errorDomain(). An instance belongs to the thread that
// uses it (one connection, one thread); the TargetConnectionDelegate is asked
// before a request repeats a failed attempt (none: do not repeat).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/remote/WriteProof.h"
#include "groundwork/remote/VersionedObject.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class RemoteFS {
 public:
  virtual ~RemoteFS() = default;

  // The domain of the provider's own errors.
  virtual std::string errorDomain() const = 0;
  // Records the server identity trusted from now on; providers without one succeed.
  [[nodiscard]] virtual Result<void> updateFingerprintWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate) = 0;
  // Whether something exists at the path; *isDirectory (when given) whether
  // it is (also) a folder.
  [[nodiscard]] virtual Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                                 TargetConnectionDelegate* delegate) = 0;
  // Whether a file exists at the path; *dataSize (when given) its size.
  [[nodiscard]] virtual Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                      TargetConnectionDelegate* delegate) = 0;
  // The names (not paths, no trailing slash) of the entries directly inside.
  [[nodiscard]] virtual Result<std::vector<std::string>> contentsOfDirectoryAtPath(
      std::string_view path, TargetConnectionDelegate* delegate) = 0;
  // The whole file; code -2 when it is missing.
  [[nodiscard]] virtual Result<Bytes> contentsOfFileAtPath(std::string_view path,
                                                           DataTransferDelegate* dataTransferDelegate,
                                                           TargetConnectionDelegate* delegate) = 0;
  // The whole file like contentsOfFileAtPath, its bytes checked against the
  // digest the service sends with them where it sends one: bytes that do
  // not match fail with ErrorCode::DigestMismatch (damaged on the way; read
  // again). Providers that send no digest read plainly. *digestMatched
  // (when given) is set to whether the service sent a digest and the bytes
  // have it.
  [[nodiscard]] virtual Result<Bytes> checkedContentsOfFileAtPath(std::string_view path,
                                                                  TargetConnectionDelegate* delegate,
                                                                  bool* digestMatched);
  // Every copy of the file where the service keeps several at one path (a
  // drive that lets names repeat), the one reads use first, each checked as
  // checkedContentsOfFileAtPath checks it (a copy that fails is left out);
  // services with one file per path answer that file. Missing: code -2.
  [[nodiscard]] virtual Result<std::vector<Bytes>> contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                                                   TargetConnectionDelegate* delegate);
  // Where the service keeps several files at one path: reads the copies and
  // keeps the first that reads back whole as `confirmed`, removing the
  // others (none holds it: all stay). Reads never remove a copy: which one
  // is right is known only once one was read and confirmed. Services with
  // one file per path do nothing.
  [[nodiscard]] virtual Result<void> removeOtherCopiesOfFileAtPath(std::string_view path,
                                                                   std::span<const std::uint8_t> confirmed,
                                                                   TargetConnectionDelegate* delegate);
  // Replaces the file as a whole: a reader sees the old or the new contents.
  // Stored only once the destination shows the bytes whole (WriteProof):
  // a write that arrives damaged is made again and, where it stays damaged,
  // fails with ErrorCode::DamagedWrite.
  [[nodiscard]] virtual Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                               DataTransferDelegate* dataTransferDelegate,
                                               TargetConnectionDelegate* delegate) = 0;
  // Stores the file only where nothing is stored at the path, in one step
  // that cannot replace what another writer put there meanwhile (a record
  // whose loss cannot be undone, like the salt, is written so). Something
  // already there: code -35 (ErrorCode::AlreadyExists), nothing changed. A
  // retried attempt may meet its own earlier success as -35; the caller
  // reads what is there. Checked as writeData is, but never made again
  // once something was stored: a damaged create fails with DamagedWrite and
  // leaves what is stored as it is. Providers that have no such write
  // refuse with -1 and write nothing.
  [[nodiscard]] virtual Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                                TargetConnectionDelegate* delegate);
  // The whole file like contentsOfFileAtPath, with the version the
  // destination names for it ("" where it names none).
  [[nodiscard]] virtual Result<VersionedBytes> contentsOfFileAtPathWithVersion(std::string_view path,
                                                                               TargetConnectionDelegate* delegate);
  // Replaces the file only where the destination still holds `version` of
  // it (nullopt: only where nothing is stored there), in one step that
  // cannot replace what another writer stored meanwhile; another version
  // (or none where one was to be) is ErrorCode::VersionChanged, nothing
  // written. Providers without such a write refuse with -36
  // (ErrorCode::ConditionRefused) and write nothing; the caller then writes
  // plainly.
  [[nodiscard]] virtual Result<VersionedWrite> replaceDataIfVersion(std::span<const std::uint8_t> data,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& version,
                                                                    TargetConnectionDelegate* delegate);
  // The version the destination names for a file of these bytes, where it
  // follows from the bytes alone (a digest of them); nullopt where it does
  // not. A write made only over that version goes through only where the
  // destination holds those very bytes.
  virtual std::optional<std::string> versionOfBytes(std::span<const std::uint8_t> data) const {
    (void)data;
    return std::nullopt;
  }
  // Removes the file or folder at the path with everything below it; a path
  // that is already gone counts as removed.
  [[nodiscard]] virtual Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) = 0;
  [[nodiscard]] virtual Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                           TargetConnectionDelegate* delegate) = 0;
  // The bytes stored at the path and below it as a folder; 0 when missing.
  [[nodiscard]] virtual Result<std::uint64_t> sizeOfItemAtPath(std::string_view path,
                                                               TargetConnectionDelegate* delegate) = 0;
  // Hands the record of every object under the path prefix, at any depth and
  // with its full path, to the receiver as the listing goes (page by page at
  // object stores), so a caller keeps only what it wants. A receiver's error
  // stops the listing with that error.
  [[nodiscard]] virtual Result<void> listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                       TargetConnectionDelegate* delegate) = 0;
  // The full paths of every object under the prefix, at any depth.
  [[nodiscard]] virtual Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                              TargetConnectionDelegate* delegate) = 0;
  // Whether an object in cold storage can be read now.
  [[nodiscard]] virtual Result<bool> isObjectRestoredAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) = 0;
  // Asks for a readable copy for that many days; *alreadyRestoredOrRestoring
  // (when given) says a copy exists or is already being made.
  [[nodiscard]] virtual Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                         bool* alreadyRestoredOrRestoring,
                                                         TargetConnectionDelegate* delegate) = 0;
  // The space left at the destination.
  [[nodiscard]] virtual Result<std::uint64_t> freeBytesAtPath(std::string_view path,
                                                              TargetConnectionDelegate* delegate) = 0;

  // Every record listObjectsAtPath hands over, collected in listing order.
  [[nodiscard]] Result<std::vector<ObjectMetadata>> objectsAtPath(std::string_view pathPrefix,
                                                                    TargetConnectionDelegate* delegate);

  // writeData, except that a write the destination does not show yet right
  // after it (a server that shows writes late) is not waited for alone: it
  // succeeds at once as awaiting its proof (awaitsProof), and
  // proveWritesShownLate proves every such write together. The caller lets
  // nothing rely on it before (WriteProof::Later).
  [[nodiscard]] Result<void> writeDataProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                  DataTransferDelegate* dataTransferDelegate,
                                                  TargetConnectionDelegate* delegate);
  // writeDataProvenLater for a write over a file that may hold another
  // version (a folder's head): a first read-back that still shows the
  // version before is proven later too, with the others.
  [[nodiscard]] Result<void> writeOverProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                  TargetConnectionDelegate* delegate);
  bool awaitsProof(std::string_view path) const { return later_.contains(path); }
  [[nodiscard]] Result<WriteProof::LaterOutcome> proveWritesShownLate(TargetConnectionDelegate* delegate);

 protected:
  // WriteProof's read-back for a service that lists its own digest of a
  // file with its bytes: the file read back through
  // checkedContentsOfFileAtPath (bytes that fail that digest were damaged
  // on the way; bytes that have it are what the service stores), or, where
  // the destination's digests were seen not to be of the bytes
  // (DigestTrust), read plainly and judged by the bytes alone.
  WriteProof::Steps checkedReadBackSteps(std::string_view path, TargetConnectionDelegate* delegate,
                                         bool digestsAreOfTheBytes);
  // What an upload's answer says of what arrived: the service's digest of
  // it, which the service calls `name` (none: the answer lists none).
  // `ofTheBytes` is false where the destination's digests were seen not to
  // be of the bytes (DigestTrust): a mismatch then proves nothing.
  static WriteProof::Answer listedDigestAnswer(std::optional<ContentDigest> digest, std::string_view name,
                                               std::size_t size, bool ofTheBytes);
  // The read-back of a write to the path, for writes proven later: the
  // steps a write of this service reads back with (this default: checked
  // against the service's digest).
  virtual WriteProof::Steps readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
    return checkedReadBackSteps(path, delegate, true);
  }
  // Where the write being made may be proven later (writeDataProvenLater):
  // the writes so held; else null. For WriteProof::Steps::later.
  WriteProof::Later* laterProofs() { return proofsMayWait_ ? &later_ : nullptr; }
  // For WriteProof::Steps::laterOverOtherVersions (writeOverProvenLater).
  bool laterOverOtherVersions() const { return proofsMayWait_ && overVersionsMayWait_; }

 private:
  WriteProof::Later later_;
  bool proofsMayWait_ = false;
  bool overVersionsMayWait_ = false;
};

}  // namespace vog
