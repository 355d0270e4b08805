#include "destinations/S3RemoteFS.h"

#include <limits>

#include <fmt/format.h>

#include "destinations/DigestTrust.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

// Writes up to this length have their answer's ETag compared with their
// MD5 (the salt, heads and configurations; not packs).
constexpr std::size_t kMaximumComparedWrite = 64 * 1024;

// Takes each listed record through a function, which may stop the listing
// with an error.
template <class Fn>
class FunctionReceiver final : public ObjectReceiver {
 public:
  explicit FunctionReceiver(Fn& fn) : fn_(fn) {}
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override { return fn_(metadata); }

 private:
  Fn& fn_;
};

}  // namespace

S3RemoteFS::S3RemoteFS(Target target) : target_(std::move(target)) {}
S3RemoteFS::~S3RemoteFS() = default;

Result<void> S3RemoteFS::setUp() {
  if (s3_) return {};
  VOG_TRY(s3, target_.s3());
  s3_ = std::move(s3);
  return {};
}

Result<void> S3RemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) { return {}; }

Result<bool> S3RemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::string key = StringExtra::stringByDeletingTrailingSlash(path);
  auto exists = s3_->containsObjectAtPath(key, nullptr, delegate);
  if (!exists) return exists;
  if (isDirectory != nullptr) {
    VOG_TRY(below, s3_->commonPrefixesForPathPrefix(key + "/", std::string_view("/"), delegate));
    *isDirectory = !below.empty();
  }
  return exists;
}

Result<bool> S3RemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                          TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return s3_->containsObjectAtPath(path, dataSize, delegate);
}

Result<std::vector<std::string>> S3RemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                       TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::string prefix(path);
  if (!prefix.ends_with('/')) prefix += '/';
  auto names = s3_->commonPrefixesForPathPrefix(prefix, std::string_view("/"), delegate);
  if (!names) return names;
  // A folder-marker object whose key is the prefix itself names nothing inside.
  std::erase(*names, std::string());
  return names;
}

Result<Bytes> S3RemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                               TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return s3_->dataAtPath(path, dataTransferDelegate, delegate);
}

Result<Bytes> S3RemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                      bool* digestMatched) {
  VOG_TRYV(setUp());
  return s3_->checkedDataAtPath(path, delegate, digestMatched);
}

Result<void> S3RemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                   DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::string etag;
  VOG_TRYV(s3_->putData(data, path, dataTransferDelegate, delegate, &etag));
  noteWhetherTheETagIsTheMD5(data, path, etag);
  return {};
}

Result<void> S3RemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::string etag;
  VOG_TRYV(s3_->createData(data, path, delegate, &etag));
  noteWhetherTheETagIsTheMD5(data, path, etag);
  return {};
}

void S3RemoteFS::noteWhetherTheETagIsTheMD5(std::span<const std::uint8_t> data, std::string_view path,
                                            std::string_view etag) const {
  // The server just took these very bytes: an ETag of a single part that is
  // not their MD5 shows that its ETags are no digests of what it stores.
  if (data.size() > kMaximumComparedWrite) return;
  auto digest = ContentDigest::fromS3ETag(etag);
  if (!digest || digest->check(data, path)) return;
  DigestTrust::noteDigestsAreNotOfTheBytes(
      target_, fmt::format("the ETag {} in the answer to the write of {} is not the MD5 of the {} bytes written", etag,
                           path, data.size()));
}

template <class Fn>
Result<void> S3RemoteFS::forEachObjectAtOrBelow(std::string_view path, TargetConnectionDelegate* delegate, Fn fn) {
  std::string item = StringExtra::stringByDeletingTrailingSlash(path);
  std::string below = item + "/";
  // "/bucket" alone has no key: everything in the bucket lies below it.
  bool bucketOnly = item.size() > 1 && item.find('/', 1) == std::string::npos;
  std::string listingPrefix = bucketOnly ? below : item;
  auto filter = [&](const ObjectMetadata& metadata) -> Result<void> {
    const std::string& p = metadata.path();
    if (p == item || p.starts_with(below)) return fn(metadata);
    return {};  // a sibling that merely shares the text
  };
  FunctionReceiver receiver(filter);
  return s3_->listObjectsWithPrefix(listingPrefix, receiver, delegate);
}

Result<void> S3RemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // Keys are deleted as the listing reports them; the listing's marker is the
  // last key seen, so deleting behind it does not disturb the next page.
  return forEachObjectAtOrBelow(path, delegate, [&](const ObjectMetadata& metadata) {
    return s3_->deletePath(metadata.path(), delegate);
  });
}

Result<void> S3RemoteFS::createDirectoryAtPath(std::string_view, bool, TargetConnectionDelegate*) { return {}; }

Result<std::uint64_t> S3RemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::uint64_t total = 0;
  VOG_TRYV(forEachObjectAtOrBelow(path, delegate, [&](const ObjectMetadata& metadata) -> Result<void> {
    if (metadata.size() > 0) total += static_cast<std::uint64_t>(metadata.size());
    return {};
  }));
  return total;
}

Result<void> S3RemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                           TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return s3_->listObjectsWithPrefix(pathPrefix, receiver, delegate);
}

Result<std::vector<std::string>> S3RemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                  TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return s3_->pathsWithPrefix(pathPrefix, std::nullopt, delegate);
}

Result<bool> S3RemoteFS::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  return s3_->isObjectRestoredAtPath(path, delegate);
}

Result<void> S3RemoteFS::restoreObjectAtPath(std::string_view path, std::uint64_t days,
                                             bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  std::int64_t boundedDays = static_cast<std::int64_t>(std::min<std::uint64_t>(days, std::numeric_limits<std::int32_t>::max()));
  VOG_TRY(already, s3_->restoreObjectAtPath(path, boundedDays, delegate));
  if (alreadyRestoredOrRestoring != nullptr) *alreadyRestoredOrRestoring = already;
  return {};
}

Result<std::uint64_t> S3RemoteFS::freeBytesAtPath(std::string_view, TargetConnectionDelegate*) {
  return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace vog
