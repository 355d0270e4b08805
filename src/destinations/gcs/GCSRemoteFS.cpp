/*
 * Maps file-system style calls onto the object calls of one client; operations that reach the
 * service run setUp() first, because it creates that client. Folder questions are answered by
 * listing the names below a path with "/" as the delimiter, while deleting and measuring list
 * without one to reach every depth. Writes go through WriteProof: readBackStepsFor() supplies the
 * steps for reading back, and a lambda adds the upload, reporting the MD5 the service gave for the
 * stored object.
 */
#include "destinations/gcs/GCSRemoteFS.h"

#include <limits>

#include "destinations/DigestTrust.h"
#include "destinations/gcs/GCSLister.h"
#include "destinations/gcs/GoogleCloudStorage.h"
#include "destinations/oauth/GoogleCloudStorageFactory.h"
#include "groundwork/remote/PathReceiver.h"
#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Sums sizes as the listing goes, holding nothing else.
class SizeReceiver final : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    // A negative size would turn into a huge number in the unsigned cast, so it is left out of the
    // sum.
    if (metadata.size() > 0) total += static_cast<std::uint64_t>(metadata.size());
    return {};
  }
  std::uint64_t total = 0;
};
}  // namespace

GCSRemoteFS::GCSRemoteFS(Target target) : target_(std::move(target)) {}
GCSRemoteFS::~GCSRemoteFS() = default;

Result<void> GCSRemoteFS::setUp() {
  if (gcs_) return {};
  VOG_TRY(secret, target_.secret());
  gcs_ = GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageWithEmailAddress(
      target_.endpoint().user().value_or(""), secret, target_.targetUUID());
  return {};
}

Result<void> GCSRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) { return {}; }

Result<bool> GCSRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                      TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  const std::string p = StringExtra::stringByDeletingTrailingSlash(path);
  auto exists = gcs_->containsObjectAtPath(p, nullptr, delegate);
  if (!exists) return exists;
  // Without the out-parameter no listing is made and the answer covers only an object of exactly
  // this name, so a path that is merely a prefix gives false.
  if (isDirectory == nullptr) return exists;
  // The added "/" keeps siblings out: for "/123/bkt/a" the object "ab" does not count, while "a/x"
  // yields the name "x" and makes the path a directory.
  VOG_TRY(names, gcs_->commonPrefixesForPathPrefix(p + "/", std::string("/"), delegate));
  *isDirectory = !names.empty();
  // A folder is a name prefix: it exists when something lies below it.
  return *exists || *isDirectory;
}

Result<bool> GCSRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return gcs_->containsObjectAtPath(path, dataSize, delegate);
}

Result<std::vector<std::string>> GCSRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::string prefix(path);
  // Without the "/" an object "ab" would match the prefix "a" and come back as the name "b".
  if (!prefix.ends_with("/")) prefix += "/";
  return gcs_->commonPrefixesForPathPrefix(prefix, std::string("/"), delegate);
}

Result<Bytes> GCSRemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return gcs_->dataAtPath(path, dataTransferDelegate, delegate);
}

Result<Bytes> GCSRemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                       bool* digestMatched) {
  VOG_TRYV(setUp());
  // The true asks dataAtPath() to compare the bytes with the digest header. A mismatch is an
  // error, while a missing digest still returns the data and leaves digestMatched false.
  return gcs_->dataAtPath(path, nullptr, delegate, true, digestMatched);
}

WriteProof::Steps GCSRemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return checkedReadBackSteps(path, delegate, DigestTrust::digestsAreOfTheBytes(target_));
}

Result<void> GCSRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                    DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    // Handing this digest down spares insert() from hashing the data itself, and the service
    // checks the arriving bytes against it.
    VOG_TRY(md5, sent.digest(ContentDigest::Kind::MD5));
    std::optional<ContentDigest> stored;
    VOG_TRYV(gcs_->putData(data, path, dataTransferDelegate, delegate, &stored, std::move(md5)));
    // stored is still empty here when the upload succeeded but its answer listed no MD5, so an
    // empty value does not mean a failed write.
    return listedDigestAnswer(std::move(stored), "md5Hash", data.size(), DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  return {};
}

Result<void> GCSRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                     TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  WriteProof::Steps steps = readBackStepsFor(path, delegate);
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    VOG_TRY(md5, sent.digest(ContentDigest::Kind::MD5));
    std::optional<ContentDigest> stored;
    VOG_TRYV(gcs_->createData(data, path, delegate, &stored, std::move(md5)));
    return listedDigestAnswer(std::move(stored), "md5Hash", data.size(), DigestTrust::digestsAreOfTheBytes(target_));
  };
  VOG_TRYV(WriteProof::create(kErrorDomain, path, data, steps, delegate));
  return {};
}

Result<void> GCSRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // A "folder" is every object below "<path>/": list them all first, then
  // delete, so that nothing is deleted on a partial listing.
  const std::string p = StringExtra::stringByDeletingTrailingSlash(path);
  VOG_TRY(paths, gcs_->pathsWithPrefix(p + "/", std::nullopt, delegate));
  // The object of the exact name is added without asking whether it exists, which is one reason
  // NotFound is tolerated below. Being last, it is still there if an earlier deletion fails.
  paths.push_back(p);
  for (const auto& each : paths) {
    auto deleted = gcs_->deletePath(each, delegate);
    // An object that is already gone counts as deleted, so a removal that stopped part-way can be
    // run again; another error ends the loop with the remaining objects in place.
    if (!deleted && !deleted.error().isErrorWithDomain(GoogleCloudStorage::errorDomain(), ErrorCode::NotFound)) {
      return deleted;
    }
  }
  return {};
}

Result<void> GCSRemoteFS::createDirectoryAtPath(std::string_view, bool, TargetConnectionDelegate*) {
  // Object stores have no folders.
  return {};
}

Result<std::uint64_t> GCSRemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // The object named exactly so plus everything below "<path>/", never
  // siblings that merely share the text.
  const std::string p = StringExtra::stringByDeletingTrailingSlash(path);
  std::uint64_t exact = 0;
  if (p != "/") {
    VOG_TRY(exists, gcs_->containsObjectAtPath(p, &exact, delegate));
    if (!exists) exact = 0;
  }
  SizeReceiver sizes;
  // For "/123/bkt/a" with objects "a" of 5 bytes, "a/x" of 7 and "ab" of 9, the exact lookup gives
  // 5 and this listing 7, so the result is 12.
  VOG_TRYV(gcs_->listObjectsWithPrefix(p == "/" ? p : p + "/", sizes, delegate));
  return exact + sizes.total;
}

Result<void> GCSRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                            TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return gcs_->listObjectsWithPrefix(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> GCSRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return gcs_->pathsWithPrefix(pathPrefix, std::nullopt, delegate);
}

Result<bool> GCSRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "isObjectRestoredAtPath is not supported by GCSRemoteFS");
}

Result<void> GCSRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*, TargetConnectionDelegate*) {
  return fail(kErrorDomain, ErrorCode::General, "restoreObjectAtPath is not supported by GCSRemoteFS");
}

Result<std::uint64_t> GCSRemoteFS::freeBytesAtPath(std::string_view, TargetConnectionDelegate*) {
  // No request is made: the answer is the largest signed 64-bit value, so it stays positive when a
  // caller converts it to a signed one.
  return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace vog
