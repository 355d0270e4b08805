/*
 * Serves file system calls for one target by forwarding them to a OneDrive client, which is
 * obtained on first need and then kept. Reads, listings, removals and folder creation go straight
 * through. The two writes run inside WriteProof instead: each combines the read-back steps with a
 * write step that uploads the bytes and reports the digest the service lists for them. When no
 * client can be had, the error is returned before any request for the path is made.
 */
#include "destinations/onedrive/OneDriveRemoteFS.h"

#include "destinations/DigestTrust.h"
#include "destinations/oauth/OneDriveFactory.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

OneDriveRemoteFS::OneDriveRemoteFS(Target target) : target_(std::move(target)) {}

// The secret is read only when there is no client yet. If reading it fails, oneDrive_ stays empty
// and the next call tries again. The pointer is borrowed: oneDrive_ keeps the client, so callers
// must not delete it or hold it beyond this object's life. No lock is taken here, so first calls
// must not overlap.
Result<OneDrive*> OneDriveRemoteFS::client() {
  if (!oneDrive_) {
    VOG_TRY(secret, target_.secret());
    oneDrive_ = OneDriveFactory::sharedOneDriveFactory().oneDriveWithTargetUUID(target_.targetUUID(), secret);
  }
  return oneDrive_.get();
}

std::string OneDriveRemoteFS::errorDomain() const { return std::string(kErrorDomain); }

// Succeeds without contacting the service or reading the secret.
Result<void> OneDriveRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) { return {}; }

Result<bool> OneDriveRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                           TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  // Folder paths may arrive as "/a/b/", while the client rejects paths with empty components, so
  // this becomes "/a/b" first. The two null arguments say that size and date are not wanted.
  return c->fileExistsAtPath(StringExtra::stringByDeletingTrailingSlash(path), isDirectory, nullptr, nullptr, delegate);
}

Result<bool> OneDriveRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->fileExistsAtPath(path, nullptr, dataSize, nullptr, delegate);
}

Result<std::vector<std::string>> OneDriveRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                             TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->contentsOfDirectoryAtPath(path, delegate);
}

Result<Bytes> OneDriveRemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->contentsOfFileAtPath(path, dataTransferDelegate, delegate);
}

Result<Bytes> OneDriveRemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                            bool* digestMatched) {
  VOG_TRY(c, client());
  // No transfer delegate takes part here. The true turns on the digest check, so bytes that differ
  // from the listed digest come back as DigestMismatch instead of as data.
  return c->contentsOfFileAtPath(path, nullptr, delegate, true, digestMatched);
}

// Shared start of writeData and createData: it fills in the reading back, and each of them then
// sets steps.write itself. Whether listed digests count as digests of the bytes is decided per
// target.
WriteProof::Steps OneDriveRemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return checkedReadBackSteps(path, delegate, DigestTrust::digestsAreOfTheBytes(target_));
}

Result<void> OneDriveRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                         DataTransferDelegate* dataTransferDelegate,
                                         TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // Captures by reference, including the local client pointer, so steps must not be kept after
  // this method returns.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    // Stays empty when the service lists no digest, and is passed on that way, so
    // listedDigestAnswer has to deal with both cases.
    std::optional<ContentDigest> stored;
    VOG_TRYV(c->writeData(data, path, dataTransferDelegate, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "file.hashes", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  // Only success or failure is passed on; the value WriteProof yields is dropped.
  VOG_TRYV(WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  return {};
}

Result<void> OneDriveRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                          TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // Same shape as in writeData, but the client call refuses to replace: an item already at the
  // path makes this step fail with AlreadyExists. The client takes only files up to its
  // simple-upload limit here.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    std::optional<ContentDigest> stored;
    VOG_TRYV(c->createData(data, path, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "file.hashes", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::create(kErrorDomain, path, data, steps, delegate));
  return {};
}

Result<void> OneDriveRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->removeItemAtPath(path, delegate);
}

Result<void> OneDriveRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->createDirectoryAtPath(path, withIntermediateDirectories, delegate);
}

Result<std::uint64_t> OneDriveRemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->sizeOfItemAtPath(path, delegate);
}

// The receiver gets objects while the walk is still running, so after an error it may already hold
// part of the listing.
Result<void> OneDriveRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                 TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->listObjectsAtPath(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> OneDriveRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                        TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->pathsOfObjectsAtPath(pathPrefix, delegate);
}

// Fails instead of answering false, so a caller cannot mistake an unsupported question for an
// object still waiting to be restored.
Result<bool> OneDriveRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by OneDriveRemoteFS");
}

// Returns the error without touching the bool the caller passed, so its value means nothing
// afterwards.
Result<void> OneDriveRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by OneDriveRemoteFS");
}

Result<std::uint64_t> OneDriveRemoteFS::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->freeBytesAtPath(path, delegate);
}

}  // namespace vog
