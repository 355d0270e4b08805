/*
 * Hands every operation of a connection to the object that forwardedBase() returns, passing
 * arguments and results through unchanged. There are two routes: most operations call the method
 * of the same name on that object, while those for object metadata, versions and proof of writes
 * by path step past it to its remoteFS(). Nothing is checked, cached or retried on the way, so
 * errors and the filling of out-pointers are settled in the layer called. The base is looked up
 * anew for each call, and no state is kept between calls.
 */
#include "destinations/ForwardingTargetConnection.h"

namespace vog {

// The delegate goes through as received, null included, here and in the methods below that take
// one; this layer makes no call on it.
Result<void> ForwardingTargetConnection::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return forwardedBase().updateFingerprintWithTargetConnectionDelegate(delegate);
}
// The Result is returned as it comes, so a failure reaches the caller with the error the base gave
// it.
Result<std::vector<std::string>> ForwardingTargetConnection::computerUUIDsWithDelegate(TargetConnectionDelegate* delegate) {
  return forwardedBase().computerUUIDsWithDelegate(delegate);
}
// The deleted flag is carried along uninterpreted, here and in the bucket methods below, so what
// it selects is settled by the base alone.
Result<std::vector<std::string>> ForwardingTargetConnection::bucketUUIDsForComputerUUID(std::string_view computerUUID,
                                                                                bool deleted,
                                                                                TargetConnectionDelegate* delegate) {
  return forwardedBase().bucketUUIDsForComputerUUID(computerUUID, deleted, delegate);
}
// Both UUIDs are string views, so swapping them in the forwarded call would still compile; keep
// the computer first and the bucket second.
Result<Bytes> ForwardingTargetConnection::bucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                 std::string_view bucketUUID, bool deleted,
                                                                 TargetConnectionDelegate* delegate) {
  return forwardedBase().bucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
// The data is a view of the caller's bytes and is not copied at this step, so the buffer has to
// stay alive and unchanged until the call returns.
Result<void> ForwardingTargetConnection::saveBucketPlistData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                     std::string_view bucketUUID, bool deleted,
                                                     TargetConnectionDelegate* delegate) {
  return forwardedBase().saveBucketPlistData(data, computerUUID, bucketUUID, deleted, delegate);
}
// No look at whether the bucket exists comes first, so the outcome for an absent one is whatever
// the base answers.
Result<void> ForwardingTargetConnection::deleteBucketPlistDataForComputerUUID(std::string_view computerUUID,
                                                                      std::string_view bucketUUID, bool deleted,
                                                                      TargetConnectionDelegate* delegate) {
  return forwardedBase().deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
}
Result<Bytes> ForwardingTargetConnection::computerInfoForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return forwardedBase().computerInfoForComputerUUID(computerUUID, delegate);
}
Result<void> ForwardingTargetConnection::saveComputerInfo(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                                  TargetConnectionDelegate* delegate) {
  return forwardedBase().saveComputerInfo(data, computerUUID, delegate);
}
// Goes to the base and not to remoteFS(), unlike writeDataProvenLater: the caller has UUIDs here,
// and no path is built from them in this layer.
Result<void> ForwardingTargetConnection::saveBucketPlistDataProvenLater(std::span<const std::uint8_t> data,
                                                                        std::string_view computerUUID,
                                                                        std::string_view bucketUUID, bool deleted,
                                                                        TargetConnectionDelegate* delegate) {
  return forwardedBase().saveBucketPlistDataProvenLater(data, computerUUID, bucketUUID, deleted, delegate);
}
// Takes the same route as saveBucketPlistDataProvenLater, for the same reason: it is addressed by
// UUID and not by path.
Result<void> ForwardingTargetConnection::saveComputerInfoProvenLater(std::span<const std::uint8_t> data,
                                                                     std::string_view computerUUID,
                                                                     TargetConnectionDelegate* delegate) {
  return forwardedBase().saveComputerInfoProvenLater(data, computerUUID, delegate);
}
Result<std::vector<std::string>> ForwardingTargetConnection::pathsWithPrefix(std::string_view pathPrefix,
                                                                     TargetConnectionDelegate* delegate) {
  return forwardedBase().pathsWithPrefix(pathPrefix, delegate);
}
// The one method whose target has another name: the prefix goes to objectsAtPath of remoteFS().
// Since pathsWithPrefix asks the base instead, a change made to that base method alone does not
// reach this listing.
Result<std::vector<ObjectMetadata>> ForwardingTargetConnection::objectsWithPrefix(std::string_view pathPrefix,
                                                                                  TargetConnectionDelegate* delegate) {
  return forwardedBase().remoteFS().objectsAtPath(pathPrefix, delegate);
}
Result<void> ForwardingTargetConnection::deleteObjectsForComputerUUID(std::string_view computerUUID,
                                                              TargetConnectionDelegate* delegate) {
  return forwardedBase().deleteObjectsForComputerUUID(computerUUID, delegate);
}
// The whole span goes down in one call and not path by path, so an empty list or a failure part
// way is handled by the base. The Result names no paths, so a caller cannot learn from its value
// which ones were removed.
Result<void> ForwardingTargetConnection::deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) {
  return forwardedBase().deletePaths(paths, delegate);
}
// Existence comes back in the Result and the size through dataSize, which is neither set nor reset
// here. An error is distinct from false, so check the Result before reading the bool.
Result<bool> ForwardingTargetConnection::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                  TargetConnectionDelegate* delegate) {
  return forwardedBase().fileExistsAtPath(path, dataSize, delegate);
}
// Uses remoteFS(), as replaceDataIfVersion does, so that a version read here is handed back to the
// same layer that produced it.
Result<VersionedBytes> ForwardingTargetConnection::contentsOfFileAtPathWithVersion(std::string_view path,
                                                                                  TargetConnectionDelegate* delegate) {
  return forwardedBase().remoteFS().contentsOfFileAtPathWithVersion(path, delegate);
}

// An empty version is passed on as empty and not turned into an empty string, so remoteFS() can
// tell the two apart.
Result<VersionedWrite> ForwardingTargetConnection::replaceDataIfVersion(std::span<const std::uint8_t> data,
                                                                        std::string_view path,
                                                                        const std::optional<std::string>& version,
                                                                        TargetConnectionDelegate* delegate) {
  return forwardedBase().remoteFS().replaceDataIfVersion(data, path, version, delegate);
}

// Asked of the same remoteFS() as the versioned read and write; another layer might form versions
// differently, and they would then not compare.
std::optional<std::string> ForwardingTargetConnection::versionOfBytes(std::span<const std::uint8_t> data) {
  return forwardedBase().remoteFS().versionOfBytes(data);
}

// Unlike the versioned read, this goes through the base's own method, so whatever the base does
// for plain reads applies.
Result<Bytes> ForwardingTargetConnection::contentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return forwardedBase().contentsOfFileAtPath(path, delegate);
}

// The outcome of the check travels beside the bytes through digestMatched, which this layer
// neither sets nor reads.
Result<Bytes> ForwardingTargetConnection::checkedContentsOfFileAtPath(std::string_view path,
                                                                      TargetConnectionDelegate* delegate,
                                                                      bool* digestMatched) {
  return forwardedBase().checkedContentsOfFileAtPath(path, delegate, digestMatched);
}
Result<void> ForwardingTargetConnection::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* targetConnectionDelegate) {
  return forwardedBase().writeData(data, path, dataTransferDelegate, targetConnectionDelegate);
}

// Steps past the base's writeData to remoteFS(), the object that awaitsProof and
// proveWritesShownLate also ask. Keep the three on one route: moving one alone could part a write
// from its later proof.
Result<void> ForwardingTargetConnection::writeDataProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                              DataTransferDelegate* dataTransferDelegate,
                                                              TargetConnectionDelegate* targetConnectionDelegate) {
  return forwardedBase().remoteFS().writeDataProvenLater(data, path, dataTransferDelegate, targetConnectionDelegate);
}

Result<void> ForwardingTargetConnection::writeOverProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                                              TargetConnectionDelegate* targetConnectionDelegate) {
  return forwardedBase().remoteFS().writeOverProvenLater(data, path, targetConnectionDelegate);
}

// The path is not normalised here, so ask with the same spelling that was used for the write.
bool ForwardingTargetConnection::awaitsProof(std::string_view path) {
  return forwardedBase().remoteFS().awaitsProof(path);
}

// A failure and a LaterOutcome are separate answers; the outcome can be read only once the Result
// is known to hold one.
Result<WriteProof::LaterOutcome> ForwardingTargetConnection::proveWritesShownLate(TargetConnectionDelegate* delegate) {
  return forwardedBase().remoteFS().proveWritesShownLate(delegate);
}

Result<void> ForwardingTargetConnection::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return forwardedBase().removeItemAtPath(path, delegate);
}
// A size of 0 is an ordinary value; trouble in finding the size has to arrive as an error.
Result<std::uint64_t> ForwardingTargetConnection::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return forwardedBase().sizeOfItemAtPath(path, delegate);
}
Result<bool> ForwardingTargetConnection::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return forwardedBase().isObjectRestoredAtPath(path, delegate);
}
// The flag behind alreadyRestoredOrRestoring comes beside the Result, so success alone does not
// convey it.
Result<void> ForwardingTargetConnection::restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                                     bool* alreadyRestoredOrRestoring,
                                                     TargetConnectionDelegate* delegate) {
  return forwardedBase().restoreObjectAtPath(path, days, alreadyRestoredOrRestoring, delegate);
}
Result<Bytes> ForwardingTargetConnection::saltDataForComputerUUID(std::string_view computerUUID,
                                                          TargetConnectionDelegate* delegate) {
  return forwardedBase().saltDataForComputerUUID(computerUUID, delegate);
}
// Returns a list where saltDataForComputerUUID returns a single value, which lets a caller compare
// the copies.
Result<std::vector<Bytes>> ForwardingTargetConnection::saltCopiesForComputerUUID(std::string_view computerUUID,
                                                                                 TargetConnectionDelegate* delegate) {
  return forwardedBase().saltCopiesForComputerUUID(computerUUID, delegate);
}
Result<void> ForwardingTargetConnection::removeOtherSaltCopies(std::span<const std::uint8_t> salt,
                                                               std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  return forwardedBase().removeOtherSaltCopies(salt, computerUUID, delegate);
}
Result<void> ForwardingTargetConnection::setSaltData(std::span<const std::uint8_t> data, std::string_view computerUUID,
                                             TargetConnectionDelegate* delegate) {
  return forwardedBase().setSaltData(data, computerUUID, delegate);
}
// Forwarding to setSaltData here would compile, as the parameters are the same, but would erase
// the difference between the two that callers choose by.
Result<void> ForwardingTargetConnection::writeSaltDataWithoutCondition(std::span<const std::uint8_t> data,
                                                                       std::string_view computerUUID,
                                                                       TargetConnectionDelegate* delegate) {
  return forwardedBase().writeSaltDataWithoutCondition(data, computerUUID, delegate);
}
Result<void> ForwardingTargetConnection::deleteSaltDataForComputerUUID(std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  return forwardedBase().deleteSaltDataForComputerUUID(computerUUID, delegate);
}
// The count is unsigned, so no negative value can stand for an unknown amount.
Result<std::uint64_t> ForwardingTargetConnection::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return forwardedBase().freeBytesAtPath(path, delegate);
}

}  // namespace vog
