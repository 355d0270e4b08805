/*
 * Carries out remote file operations for a Google Drive destination by handing them to one client
 * object. Operations that need the client first call setUp, which makes it once and keeps it, and
 * stop with its error if that fails. Reads, listings and removals are then passed on almost
 * unchanged. Writes go through WriteProof instead, which is given the upload as a callback along
 * with steps for reading the stored data back. The archive-restore operations are refused without
 * touching the client.
 */
#include "destinations/googledrive/GoogleDriveRemoteFS.h"

#include "destinations/DigestTrust.h"
#include "destinations/googledrive/GoogleDrive.h"
#include "destinations/oauth/GoogleDriveFactory.h"
#include "groundwork/shared/Try.h"

namespace vog {

GoogleDriveRemoteFS::GoogleDriveRemoteFS(Target target) : target_(std::move(target)) {}
GoogleDriveRemoteFS::~GoogleDriveRemoteFS() = default;

// An existing client is kept, so calling this before each operation is cheap. If the secret cannot
// be read, the function returns before googleDrive_ is set, which is why the next call tries
// again.
Result<void> GoogleDriveRemoteFS::setUp() {
  if (googleDrive_) return {};
  VOG_TRY(secret, target_.secret());
  // An endpoint without a user part passes an empty account name rather than failing.
  googleDrive_ = GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveWithTargetUUID(
      target_.targetUUID(), target_.endpoint().user().value_or(""), secret);
  return {};
}

// Succeeds without contacting the service or needing the secret.
Result<void> GoogleDriveRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) {
  return {};
}

Result<bool> GoogleDriveRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                              TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // One trailing slash is removed, so "/a/b/" is looked up as "/a/b". The size test keeps the root
  // "/" from becoming an empty path.
  if (path.size() > 1 && path.ends_with("/")) path.remove_suffix(1);
  return googleDrive_->fileExistsAtPath(path, isDirectory, nullptr, nullptr, delegate);
}

Result<bool> GoogleDriveRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // The client reports files and folders alike, so the folder flag is requested here even though
  // the caller has no parameter for it.
  bool isDirectory = false;
  auto exists = googleDrive_->fileExistsAtPath(path, &isDirectory, dataSize, nullptr, delegate);
  // A folder is not a file.
  if (exists && *exists && isDirectory) return false;
  return exists;
}

Result<std::vector<std::string>> GoogleDriveRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                               TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->contentsOfDirectoryAtPath(path, delegate);
}

Result<Bytes> GoogleDriveRemoteFS::contentsOfFileAtPath(std::string_view path,
                                                        DataTransferDelegate* dataTransferDelegate,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->contentsOfFileAtPath(path, dataTransferDelegate, delegate);
}

Result<Bytes> GoogleDriveRemoteFS::checkedContentsOfFileAtPath(std::string_view path,
                                                               TargetConnectionDelegate* delegate,
                                                               bool* digestMatched) {
  VOG_TRYV(setUp());
  // The true argument and digestMatched are what set this apart from the plain read. No transfer
  // delegate is passed, so the caller gets no progress reports from this read.
  return googleDrive_->contentsOfFileAtPath(path, nullptr, delegate, true, digestMatched);
}

Result<std::vector<Bytes>> GoogleDriveRemoteFS::contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                                                TargetConnectionDelegate* delegate) {
  // Drive can hold several files with the same title in one folder, so one path may stand for more
  // than one file.
  VOG_TRYV(setUp());
  return googleDrive_->contentsOfEveryCopyOfFile(path, delegate);
}

Result<void> GoogleDriveRemoteFS::removeOtherCopiesOfFileAtPath(std::string_view path,
                                                                std::span<const std::uint8_t> confirmed,
                                                                TargetConnectionDelegate* delegate) {
  // The confirmed bytes are handed on with the path, so that the client can tell which content the
  // caller has settled on.
  VOG_TRYV(setUp());
  return googleDrive_->removeOtherCopiesOfFile(path, confirmed, delegate);
}

// Whether the service's digests describe the stored bytes is decided from the destination, and the
// same question is asked again when an upload's answer is built. The two must agree, or the upload
// and its read-back would be judged by different rules.
WriteProof::Steps GoogleDriveRemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return checkedReadBackSteps(path, delegate, DigestTrust::digestsAreOfTheBytes(target_));
}

Result<void> GoogleDriveRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate) {
  // The client must exist before the callback below runs, since the callback uses googleDrive_
  // without a check of its own.
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // The callback captures locals by reference, so it may only run while this function is active.
  // It replaces the write step in the steps built above and leaves the others as they were.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    // The upload fills this in if it learns a digest. It stays empty otherwise, and is passed on
    // in that state rather than treated as an error.
    std::optional<ContentDigest> stored;
    VOG_TRYV(googleDrive_->writeData(data, "binary/octet-stream", path, dataTransferDelegate, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "md5Checksum", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  // An upload error leaves the callback as a failed result and reaches WriteProof, which has the
  // final say on whether the write succeeded.
  VOG_TRYV(WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  return {};
}

Result<void> GoogleDriveRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                             TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // Differs from writeData in calling the client's createData and in running under
  // WriteProof::create, so both layers know that this is a create. There is no transfer delegate
  // here. The reference captures again limit the callback to this call.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    std::optional<ContentDigest> stored;
    VOG_TRYV(googleDrive_->createData(data, "binary/octet-stream", path, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "md5Checksum", data.size(),
                              DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::create(kErrorDomain, path, data, steps, delegate));
  return {};
}

Result<void> GoogleDriveRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->removeItemAtPath(path, delegate);
}

Result<void> GoogleDriveRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // The client's success value is dropped, because the interface only reports success or failure.
  VOG_TRYV(googleDrive_->createDirectoryAtPath(path, withIntermediateDirectories, delegate));
  return {};
}

Result<std::uint64_t> GoogleDriveRemoteFS::sizeOfItemAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->sizeOfItemAtPath(path, delegate);
}

Result<void> GoogleDriveRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // Objects are delivered through the receiver; the result itself only tells whether the listing
  // succeeded.
  return googleDrive_->objectsAtPath(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> GoogleDriveRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->pathsOfObjectsAtPath(pathPrefix, delegate);
}

// Fails at once, before any set-up, so the answer is the same whether or not the secret can be
// read.
Result<bool> GoogleDriveRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by GoogleDriveRemoteFS");
}

// The flag for an earlier restore is left untouched, so callers must look at the result before
// reading it.
Result<void> GoogleDriveRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*,
                                                      TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by GoogleDriveRemoteFS");
}

Result<std::uint64_t> GoogleDriveRemoteFS::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return googleDrive_->freeBytesAtPath(path, delegate);
}

}  // namespace vog
