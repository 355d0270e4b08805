/*
 * Adapts path-based file system calls to a Dropbox client that is made on first use and then
 * shared by the later calls. Operations that reach the service first obtain that client, so a
 * failure to read the target's secret ends them before any request. Reads, listings, moves and
 * removals are then passed on, some with the path's trailing slash removed. The two upload
 * operations go through WriteProof instead, which gets a write step that uploads and reports the
 * digest Dropbox listed, together with steps for reading back. Restore operations fail without
 * contacting the service.
 */
#include "destinations/dropbox/DropboxRemoteFS.h"

#include "destinations/DigestTrust.h"
#include "destinations/oauth/DropboxFactory.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

DropboxRemoteFS::DropboxRemoteFS(Target target) : target_(std::move(target)) {}

// Returns a borrowed pointer; dropbox_ keeps ownership, so it must not be used after this object
// is gone. When the secret cannot be read nothing is stored, and the next call tries again.
Result<Dropbox*> DropboxRemoteFS::client() {
  if (!dropbox_) {
    VOG_TRY(secret, target_.secret());
    dropbox_ = DropboxFactory::sharedDropboxFactory().dropboxWithTargetUUID(target_.targetUUID(), secret);
  }
  return dropbox_.get();
}

std::string DropboxRemoteFS::errorDomain() const { return std::string(kErrorDomain); }

// Succeeds without doing anything, so callers need no special case for Dropbox.
Result<void> DropboxRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) { return {}; }

// The slash is dropped first, so "/a/b/" and "/a/b" ask about the same item. Size and date are not
// wanted here, hence the two nulls.
Result<bool> DropboxRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                           TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->fileExistsAtPath(StringExtra::stringByDeletingTrailingSlash(path), isDirectory, nullptr, nullptr, delegate);
}

Result<bool> DropboxRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->fileExistsAtPath(path, nullptr, dataSize, nullptr, delegate);
}

Result<std::vector<std::string>> DropboxRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                             TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->contentsOfDirectoryAtPath(path, delegate);
}

// Leaves `checked` at its default of false, so the bytes are not required to match the service's
// content_hash; checkedContentsOfFileAtPath is the variant that requires it.
Result<Bytes> DropboxRemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->contentsOfFileAtPath(path, dataTransferDelegate, delegate);
}

// Passing true makes a mismatch fail with ErrorCode::DigestMismatch instead of returning the
// bytes. No transfer delegate is given, so this download reports to none.
Result<Bytes> DropboxRemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                           bool* digestMatched) {
  VOG_TRY(c, client());
  return c->contentsOfFileAtPath(path, nullptr, delegate, true, digestMatched);
}

// Both uploads start from these steps and then set the write step themselves. DigestTrust decides
// per target whether a listed digest may stand for the bytes.
WriteProof::Steps DropboxRemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return checkedReadBackSteps(path, delegate, DigestTrust::digestsAreOfTheBytes(target_));
}

Result<void> DropboxRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                         DataTransferDelegate* dataTransferDelegate,
                                         TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // The lambda refers to this call's parameters and locals, so `steps` must not outlive the call.
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    // The hash the upload carries is the one its answer is compared with.
    VOG_TRY(hash, sent.digest(ContentDigest::Kind::BlockSHA256));
    // Stays empty when the upload's answer lists no content_hash, and is handed on in that state.
    std::optional<ContentDigest> stored;
    VOG_TRYV(c->writeData(data, "binary/octet-stream", path, dataTransferDelegate, delegate, &stored, std::move(hash)));
    return listedDigestAnswer(std::move(stored), "content_hash", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  // What WriteProof returns on success is dropped; callers learn only whether the write succeeded.
  VOG_TRYV(WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  return {};
}

// Differs from writeData in using the client's add-only upload and WriteProof::create, so an item
// already at the path is not replaced.
Result<void> DropboxRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                         TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    VOG_TRY(hash, sent.digest(ContentDigest::Kind::BlockSHA256));
    std::optional<ContentDigest> stored;
    // The hash is moved in so that the client need not compute it again. This upload takes no
    // transfer delegate.
    VOG_TRYV(c->createData(data, path, delegate, &stored, std::move(hash)));
    return listedDigestAnswer(std::move(stored), "content_hash", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::create(kErrorDomain, path, data, steps, delegate));
  return {};
}

Result<void> DropboxRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->removeItemAtPath(path, delegate);
}

Result<void> DropboxRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->createDirectoryAtPath(path, withIntermediateDirectories, delegate);
}

Result<std::uint64_t> DropboxRemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->sizeOfItemAtPath(path, delegate);
}

Result<void> DropboxRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                 TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->listObjectsAtPath(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> DropboxRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                        TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->pathsOfObjectsAtPath(pathPrefix, delegate);
}

// Both ends lose a trailing slash, so moving "/a/" to "/b/" becomes a move from "/a" to "/b".
Result<void> DropboxRemoteFS::moveObjectAtPath(std::string_view fromPath, std::string_view toPath,
                                               TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->moveItemAtPath(StringExtra::stringByDeletingTrailingSlash(fromPath),
                           StringExtra::stringByDeletingTrailingSlash(toPath), delegate);
}

// Fails rather than answering false, which a caller could take for an object still waiting to be
// restored.
Result<bool> DropboxRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by DropboxRemoteFS");
}

Result<void> DropboxRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by DropboxRemoteFS");
}

// The path is passed along but does not affect the figure, which is for the whole account.
Result<std::uint64_t> DropboxRemoteFS::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(c, client());
  return c->freeBytesAtPath(path, delegate);
}

}  // namespace vog
