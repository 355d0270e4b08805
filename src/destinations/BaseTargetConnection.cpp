/*
 * Maps the terms of a backup destination (computers, folder configurations, salts) onto paths and
 * calls of a RemoteFS. Methods that take a UUID check its shape first, build the path below
 * pathPrefix_ and pass it on with the delegate; methods that take a path hand it over as it
 * stands, so it must already include the endpoint's path. A computer's directory holds
 * computerinfo, salt, buckets and deletedbuckets. Listing a computer's folders is more than a
 * forwarded call, as it judges each answer and may read again.
 */
#include "destinations/BaseTargetConnection.h"

#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "destinations/DigestTrust.h"
#include "destinations/UUIDShape.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

BaseTargetConnection::BaseTargetConnection(Target target, RemoteFS& remoteFS)
    : target_(std::move(target)), remoteFS_(remoteFS) {
  // Reads the member, since the parameter has been moved from.
  const std::string& path = target_.endpoint().path();
  // The path builders add their own slash, so a root endpoint needs an empty prefix: "/" would
  // give "//<uuid>" instead of "/<uuid>". An endpoint path of "/backups" is kept and gives
  // "/backups/<uuid>".
  pathPrefix_ = path == "/" ? std::string() : path;
}

std::string BaseTargetConnection::computerPath(std::string_view computerUUID) const {
  return fmt::format("{}/{}", pathPrefix_, computerUUID);
}

// The flag selects the directory, so one folder UUID can name two independent files. Saving a
// configuration as deleted does not remove the live one; that takes a separate delete with the
// flag false.
std::string BaseTargetConnection::bucketPlistPath(std::string_view computerUUID, std::string_view bucketUUID,
                                                  bool deleted) const {
  return fmt::format("{}/{}/{}/{}", pathPrefix_, computerUUID, deleted ? "deletedbuckets" : "buckets", bucketUUID);
}

std::string BaseTargetConnection::computerInfoPath(std::string_view computerUUID) const {
  return fmt::format("{}/{}/computerinfo", pathPrefix_, computerUUID);
}

std::string BaseTargetConnection::saltPath(std::string_view computerUUID) const {
  return fmt::format("{}/{}/salt", pathPrefix_, computerUUID);
}

// The error is raised in the file system's own domain, so a malformed UUID reaches the caller in
// the same form as a failure of the destination. Callers run this before building a path, because
// the UUID becomes a path component.
Result<void> BaseTargetConnection::checkUUID(std::string_view uuid, std::string_view what) const {
  return UUIDShape::check(uuid, what, remoteFS_.errorDomain());
}

Result<std::vector<ObjectMetadata>> BaseTargetConnection::objectsWithPrefix(std::string_view pathPrefix,
                                                                              TargetConnectionDelegate* delegate) {
  return remoteFS_.objectsAtPath(pathPrefix, delegate);
}

// Delivers the entries through the receiver instead of returning them in a vector; the result then
// tells only whether the listing succeeded.
Result<void> BaseTargetConnection::objectsWithPrefix(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                     TargetConnectionDelegate* delegate) {
  return remoteFS_.listObjectsAtPath(pathPrefix, receiver, delegate);
}

Result<void> BaseTargetConnection::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return remoteFS_.updateFingerprintWithTargetConnectionDelegate(delegate);
}

// Keeps the names that have the shape of a UUID, in the order listed, and drops the rest silently.
// A failed listing returns its error, so an empty vector means that the directory was read and
// held no such name.
Result<std::vector<std::string>> BaseTargetConnection::uuidNamesInDirectory(const std::string& path,
                                                                            TargetConnectionDelegate* delegate) {
  VOG_TRY(names, remoteFS_.contentsOfDirectoryAtPath(path, delegate));
  std::vector<std::string> uuids;
  for (auto& name : names)
    if (UUIDShape::isUUID(name)) uuids.push_back(std::move(name));
  return uuids;
}

// Lists the endpoint's own path and not pathPrefix_, which is empty for a root endpoint. Unlike
// the list of folders below, a damaged name is not noticed here and its computer is simply absent.
Result<std::vector<std::string>> BaseTargetConnection::computerUUIDsWithDelegate(TargetConnectionDelegate* delegate) {
  // The endpoint's root may hold what other programs put there.
  return uuidNamesInDirectory(target_.endpoint().path(), delegate);
}

// Meant for names that isUUID has already refused, as a proper UUID would pass as damaged too.
// "3F2A-91" counts by its characters, and 36 characters with a "?" among them count by length.
// ".DS_Store" is neither. A stray file called "cafe" also counts as damaged, since it is all
// hexadecimal digits. An empty name does not.
bool BaseTargetConnection::looksLikeDamagedUUID(std::string_view name) {
  constexpr std::size_t kUUIDLength = 36;
  if (name.size() == kUUIDLength) return true;
  return !name.empty() && name.find_first_not_of("0123456789ABCDEFabcdef-") == std::string_view::npos;
}

Result<std::vector<std::string>> BaseTargetConnection::bucketUUIDsForComputerUUID(std::string_view computerUUID,
                                                                                  bool deleted,
                                                                                  TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  const char* const folderName = deleted ? "deletedbuckets" : "buckets";
  const std::string path = fmt::format("{}/{}/{}/", pathPrefix_, computerUUID, folderName);
  // Folder configurations are stored here under their UUIDs. A name with a
  // UUID's length or only a UUID's characters is one damaged on the way:
  // skipping it would leave that folder out of the job as if it had never
  // been configured, so the list is read again, and fails if the name
  // stays. Any other name was stored so (a desktop tool's .DS_Store or
  // desktop.ini, a hand-made copy) and is skipped with a warning, unless
  // the list reads differently each time, which is damage too.
  std::optional<std::set<std::string>> previousStrays;
  // Judges one reading of the list. previousStrays lives outside the lambda so that a repeated
  // reading can be compared with the one before it.
  auto decode = [&](std::vector<std::string>& names) -> Result<std::vector<std::string>> {
    std::vector<std::string> uuids;
    std::set<std::string> strays;
    std::optional<std::string> damaged;
    for (std::string& name : names) {
      if (UUIDShape::isUUID(name)) {
        uuids.push_back(std::move(name));
      } else if (looksLikeDamagedUUID(name)) {
        // Only the first damaged name is kept, for the message. The loop still goes on, because
        // the set of strays must be complete to be compared.
        if (!damaged) damaged = name;
      } else {
        // A set, so that a listing in another order or with a name repeated does not look like a
        // change.
        strays.insert(std::move(name));
      }
    }
    // False on the first reading, which has nothing to compare with, so strays alone don't cause a
    // second one. Suppose reading one has a damaged name and "a.txt", and reading two has only
    // "b.txt": the second fails as changed, and a third with "b.txt" again is accepted.
    const bool changed = previousStrays && *previousStrays != strays;
    // Stored before the failures below return, so that a refused reading still serves as the
    // comparison for the next.
    previousStrays = strays;
    if (damaged) {
      // The {:?} format quotes the name and escapes unprintable characters, which a damaged name
      // may well contain.
      return fail(remoteFS_.errorDomain(), ErrorCode::General,
                  fmt::format("the list of folders at {} holds a name that is no folder UUID: {:?}", path, *damaged));
    }
    if (changed) {
      return fail(
          remoteFS_.errorDomain(), ErrorCode::General,
          fmt::format("the list of folders at {} holds other names at each read: {:?}", path, fmt::join(strays, ", ")));
    }
    // Reached only by an accepted reading, so refused ones don't log the same strays again.
    for (const std::string& stray : strays) {
      LogWarn("skipping {:?} in the list of folders at {}: it is no folder UUID", stray, path);
    }
    return uuids;
  };
  // The first lambda fetches the list anew for each attempt, and a failure returned by decode is
  // what marks an answer as damaged.
  return DamagedReadRetry::run(
      fmt::format("{} list of computer {}", folderName, computerUUID),
      [&] { return remoteFS_.contentsOfDirectoryAtPath(path, delegate); }, decode, delegate);
}

Result<Bytes> BaseTargetConnection::bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                   std::string_view bucketUUID, bool deleted,
                                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  VOG_TRYV(checkUUID(bucketUUID, "folder UUID"));
  return remoteFS_.contentsOfFileAtPath(bucketPlistPath(computerUUID, bucketUUID, deleted), nullptr, delegate);
}

// Writes to the path that bucketPlistDataForComputerUUID reads for the same flag. The null
// argument is the data transfer delegate, so no one follows the progress of these saves.
Result<void> BaseTargetConnection::saveBucketPlistData(std::span<const std::uint8_t> data,
                                                       std::string_view computerUUID, std::string_view bucketUUID,
                                                       bool deleted, TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  VOG_TRYV(checkUUID(bucketUUID, "folder UUID"));
  return remoteFS_.writeData(data, bucketPlistPath(computerUUID, bucketUUID, deleted), nullptr, delegate);
}

// Removes the one configuration file under the given flag; its counterpart in the other directory
// stays.
Result<void> BaseTargetConnection::deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                        std::string_view bucketUUID, bool deleted,
                                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  VOG_TRYV(checkUUID(bucketUUID, "folder UUID"));
  return remoteFS_.removeItemAtPath(bucketPlistPath(computerUUID, bucketUUID, deleted), delegate);
}

Result<Bytes> BaseTargetConnection::computerInfoForComputerUUID(std::string_view computerUUID,
                                                                TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.contentsOfFileAtPath(computerInfoPath(computerUUID), nullptr, delegate);
}

Result<void> BaseTargetConnection::saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.writeData(data, computerInfoPath(computerUUID), nullptr, delegate);
}

// Same checks and same path as saveBucketPlistData, so both replace the same file; only the file
// system call differs. A change to the path or the checks in one belongs in the other too.
Result<void> BaseTargetConnection::saveBucketPlistDataProvenLater(std::span<const std::uint8_t> data,
                                                                  std::string_view computerUUID,
                                                                  std::string_view bucketUUID, bool deleted,
                                                                  TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  VOG_TRYV(checkUUID(bucketUUID, "folder UUID"));
  return remoteFS_.writeOverProvenLater(data, bucketPlistPath(computerUUID, bucketUUID, deleted), delegate);
}

// The counterpart of saveComputerInfo for the same file, through writeOverProvenLater instead of
// writeData.
Result<void> BaseTargetConnection::saveComputerInfoProvenLater(std::span<const std::uint8_t> data,
                                                               std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.writeOverProvenLater(data, computerInfoPath(computerUUID), delegate);
}

Result<std::vector<std::string>> BaseTargetConnection::pathsWithPrefix(std::string_view pathPrefix,
                                                                       TargetConnectionDelegate* delegate) {
  return remoteFS_.pathsOfObjectsAtPath(pathPrefix, delegate);
}

Result<void> BaseTargetConnection::deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                                TargetConnectionDelegate* delegate) {
  // This check matters most here: with an empty UUID the path would be "<prefix>/", which is the
  // whole destination and not one computer's directory.
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.removeItemAtPath(computerPath(computerUUID), delegate);
}

Result<void> BaseTargetConnection::deletePaths(std::span<const std::string> paths,
                                               TargetConnectionDelegate* delegate) {
  // Stops at the first failure. The paths before it are gone by then and those after it are
  // untouched, so a caller that gets an error can't assume that nothing was removed. An empty span
  // succeeds without a call.
  for (const auto& path : paths) VOG_TRYV(remoteFS_.removeItemAtPath(path, delegate));
  return {};
}

Result<bool> BaseTargetConnection::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                    TargetConnectionDelegate* delegate) {
  return remoteFS_.fileExistsAtPath(path, dataSize, delegate);
}

Result<Bytes> BaseTargetConnection::contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return remoteFS_.contentsOfFileAtPath(path, nullptr, delegate);
}

// Passes the flag on to the file system, so the caller can learn whether a digest matched;
// contentsOfFileAtPath offers no such answer.
Result<Bytes> BaseTargetConnection::checkedContentsOfFileAtPath(std::string_view path,
                                                                TargetConnectionDelegate* delegate,
                                                                bool* digestMatched) {
  return remoteFS_.checkedContentsOfFileAtPath(path, delegate, digestMatched);
}

// Hands on both delegates, so a transfer can be followed here, unlike in the saves of
// configurations and salts.
Result<void> BaseTargetConnection::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                             DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* targetConnectionDelegate) {
  return remoteFS_.writeData(data, path, dataTransferDelegate, targetConnectionDelegate);
}

Result<void> BaseTargetConnection::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return remoteFS_.removeItemAtPath(path, delegate);
}

Result<std::uint64_t> BaseTargetConnection::sizeOfItemAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) {
  return remoteFS_.sizeOfItemAtPath(path, delegate);
}

Result<bool> BaseTargetConnection::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return remoteFS_.isObjectRestoredAtPath(path, delegate);
}

Result<void> BaseTargetConnection::restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                       bool* alreadyRestoredOrRestoring,
                                                       TargetConnectionDelegate* delegate) {
  return remoteFS_.restoreObjectAtPath(path, days, alreadyRestoredOrRestoring, delegate);
}

Result<Bytes> BaseTargetConnection::saltDataForComputerUUID(std::string_view computerUUID,
                                                            TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  // Checked even where the service's digests were noted not to be of the
  // bytes (the caller judges a mismatch then): an answer that shows a digest
  // of its bytes ends that note.
  bool digestMatched = false;
  auto salt = remoteFS_.checkedContentsOfFileAtPath(saltPath(computerUUID), delegate, &digestMatched);
  // Noted only for a successful read with a matching digest. A failure or a mismatch leaves the
  // existing note as it was, since neither shows that the digests are of the bytes. The flag
  // starts as false, so a call that never sets it counts as no match.
  if (salt && digestMatched) DigestTrust::noteDigestIsOfTheBytes(target_);
  return salt;
}

// Returns each copy the file system finds under the salt's path, where saltDataForComputerUUID
// gives a single one. Which copy is right is left to the caller.
Result<std::vector<Bytes>> BaseTargetConnection::saltCopiesForComputerUUID(std::string_view computerUUID,
                                                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.contentsOfEveryCopyOfFileAtPath(saltPath(computerUUID), delegate);
}

// The salt passed in is the one to keep, so it must be the copy that the computer's data was
// encrypted under. Passing the wrong one would remove the right one.
Result<void> BaseTargetConnection::removeOtherSaltCopies(std::span<const std::uint8_t> salt,
                                                         std::string_view computerUUID,
                                                         TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.removeOtherCopiesOfFileAtPath(saltPath(computerUUID), salt, delegate);
}

Result<void> BaseTargetConnection::setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                               TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  // Never over a salt already there: what is encrypted under it would be lost.
  return remoteFS_.createData(data, saltPath(computerUUID), delegate);
}

// Goes through writeData where setSaltData goes through createData, so it does not hold back when
// a salt is already there. The caller must know that no other salt is in use, or the data
// encrypted under it can't be read any more.
Result<void> BaseTargetConnection::writeSaltDataWithoutCondition(std::span<const std::uint8_t> data,
                                                                 std::string_view computerUUID,
                                                                 TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.writeData(data, saltPath(computerUUID), nullptr, delegate);
}

// Data encrypted under this salt can't be decrypted without it, so this belongs after the removal
// of that data or where another record of the salt exists.
Result<void> BaseTargetConnection::deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                                 TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID(computerUUID, "computer UUID"));
  return remoteFS_.removeItemAtPath(saltPath(computerUUID), delegate);
}

Result<std::uint64_t> BaseTargetConnection::freeBytesAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) {
  return remoteFS_.freeBytesAtPath(path, delegate);
}

}  // namespace vog
