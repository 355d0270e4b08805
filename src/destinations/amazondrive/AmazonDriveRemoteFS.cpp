/*
 * Adapts the RemoteFS operations to one AmazonDrive client. Operations that use the client call
 * setUp first and return its error if it fails, so amazonDrive_ is not null once they go on. Most
 * then pass their arguments straight through. Writes and creates instead hand the client call to
 * WriteProof as a step, together with read-back steps and the digest that the client reports for
 * the stored data.
 */
#include "destinations/amazondrive/AmazonDriveRemoteFS.h"

#include "destinations/DigestTrust.h"
#include "destinations/oauth/AmazonDriveFactory.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

AmazonDriveRemoteFS::AmazonDriveRemoteFS(Target target) : target_(std::move(target)) {}

// Makes the client once; later calls return at the first line. amazonDrive_ is assigned only after
// the secret has been read, so an error leaves it null and the next operation reads the secret
// again.
Result<void> AmazonDriveRemoteFS::setUp() {
  if (amazonDrive_) return {};
  VOG_TRY(secret, target_.secret());
  amazonDrive_ = AmazonDriveFactory::sharedAmazonDriveFactory().amazonDriveWithTargetUUID(target_.targetUUID(), secret);
  return {};
}

std::string AmazonDriveRemoteFS::errorDomain() const { return std::string(kErrorDomain); }

// Succeeds without calling setUp, so it neither reads the secret nor makes a client.
Result<void> AmazonDriveRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) {
  return {};
}

// This variant reports whether the item is a directory, and a directory path may come with a
// trailing slash, which is removed before the lookup. The overload below, which reports a size,
// passes its path unchanged.
Result<bool> AmazonDriveRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                              TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->fileExistsAtPath(StringExtra::stringByDeletingTrailingSlash(path), isDirectory, delegate);
}

Result<bool> AmazonDriveRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->fileExistsAtPath(path, dataSize, delegate);
}

Result<std::vector<std::string>> AmazonDriveRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                                TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->contentsOfDirectoryAtPath(path, delegate);
}

// Uses the same client call as contentsOfFileAtPath, but with the two extra arguments that ask for
// the check and receive its outcome in digestMatched. There is no transfer delegate, so no
// progress is reported for this read.
Result<Bytes> AmazonDriveRemoteFS::checkedContentsOfFileAtPath(std::string_view path,
                                                               TargetConnectionDelegate* delegate,
                                                               bool* digestMatched) {
  VOG_TRYV(setUp());
  return amazonDrive_->contentsOfFileAtPath(path, nullptr, delegate, true, digestMatched);
}

Result<Bytes> AmazonDriveRemoteFS::contentsOfFileAtPath(std::string_view path,
                                                        DataTransferDelegate* dataTransferDelegate,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->contentsOfFileAtPath(path, dataTransferDelegate, delegate);
}

// Whether the listed digests count as digests of the bytes is decided by the destination record.
// writeData and createData ask DigestTrust the same question for their answers, so the read-back
// and the write answer follow one rule.
WriteProof::Steps AmazonDriveRemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return checkedReadBackSteps(path, delegate, DigestTrust::digestsAreOfTheBytes(target_));
}

// Wraps the upload in WriteProof::write, which is given the data, the read-back steps and the
// write step. setUp has to come first because the write step uses amazonDrive_ without checking
// it.
Result<void> AmazonDriveRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  // The step captures locals and parameters by reference, so it must not be kept beyond this call.
  // A failed upload returns its error from the step, and no answer is made.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    // Declared inside the step so that each run starts without a digest and cannot report one left
    // by an earlier run.
    std::optional<ContentDigest> stored;
    VOG_TRYV(amazonDrive_->writeData(data, path, dataTransferDelegate, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "md5", data.size(), DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  return {};
}

// Follows the same path as writeData, but through the client's createData and WriteProof::create.
// Neither takes a transfer delegate here.
Result<void> AmazonDriveRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                             TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    std::optional<ContentDigest> stored;
    VOG_TRYV(amazonDrive_->createData(data, path, delegate, &stored));
    return listedDigestAnswer(std::move(stored), "md5", data.size(), DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::create(kErrorDomain, path, data, steps, delegate));
  return {};
}

Result<void> AmazonDriveRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->removeItemAtPath(path, delegate);
}

Result<void> AmazonDriveRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // The client's success value is dropped, because this interface reports only success or failure.
  VOG_TRYV(amazonDrive_->createDirectoryAtPath(path, withIntermediateDirectories, delegate));
  return {};
}

Result<std::uint64_t> AmazonDriveRemoteFS::sizeOfItemAtPath(std::string_view path,
                                                            TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->sizeOfItemAtPath(path, delegate);
}

Result<void> AmazonDriveRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->objectsAtPath(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> AmazonDriveRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->pathsOfObjectsAtPath(pathPrefix, delegate);
}

// Refused before setUp, so the answer is the same whether or not the secret can be read.
Result<bool> AmazonDriveRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by AmazonDriveRemoteFS");
}

Result<void> AmazonDriveRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*,
                                                      TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by AmazonDriveRemoteFS");
}

Result<std::uint64_t> AmazonDriveRemoteFS::freeBytesAtPath(std::string_view path,
                                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  VOG_TRY(available, amazonDrive_->freeBytesAtPath(path, delegate));
  // The client's figure is signed and can be negative. It is raised to 0 first, because a direct
  // cast would turn -1 into 18446744073709551615 free bytes.
  return available < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(available);
}

// Both paths lose a trailing slash, so source and target reach the client in the same form.
Result<void> AmazonDriveRemoteFS::moveObjectAtPath(std::string_view path, std::string_view toPath,
                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return amazonDrive_->moveItemAtPath(StringExtra::stringByDeletingTrailingSlash(path),
                                      StringExtra::stringByDeletingTrailingSlash(toPath), delegate);
}

}  // namespace vog
