#include "destinations/S3RemoteFS.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "destinations/DigestTrust.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

// Writes of one object, the first included, while the bytes arrive damaged.
constexpr int kMaximumWrites = 4;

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
  // A write whose answer does not show the bytes stored whole is made
  // again, a bounded number of times and only while the delegate agrees (so
  // that a stop request gets in); any other failure is the request's, which
  // has retried what a retry can cure.
  bool damaged = false;
  RetryPolicy policy;
  policy.maximumAttempts = kMaximumWrites;
  policy.maximumCountedFailures = kMaximumWrites + 1;  // the attempt bound alone ends the writes
  policy.initialPause = 0.5;
  policy.pauseGrowth = 1.5;
  policy.maximumPause = 5.0;
  policy.pauseJitter = 0;
  policy.classify = [&damaged](const Error&) -> RetryDecision {
    if (!damaged) return RetryAction::Fail;
    return {RetryAction::AskDelegate, true};
  };
  auto written = RetryEngine::run(
      policy, fmt::format("write of {}", path),
      [&](RetryAttemptInfo&) -> Result<bool> {
        damaged = false;
        S3Service::WriteAnswer answer;
        VOG_TRYV(s3_->putData(data, path, dataTransferDelegate, delegate, &answer));
        auto stored = checkWrite(data, path, answer, delegate);
        if (!stored) {
          damaged = stored.error().code() == ErrorCode::DamagedWrite;
          // The progress counted for the damaged exchange is taken back.
          if (damaged && dataTransferDelegate != nullptr) dataTransferDelegate->dataTransferDidFail();
          return fail(stored.error());
        }
        return true;
      },
      {}, delegate);
  if (!written) return fail(written.error());
  return {};
}

Result<void> S3RemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  S3Service::WriteAnswer answer;
  VOG_TRYV(s3_->createData(data, path, delegate, &answer));
  // Not made again: what the server stored can only be replaced by a plain
  // write, and that could replace what another writer put there since.
  return checkWrite(data, path, answer, delegate);
}

Result<void> S3RemoteFS::checkWrite(std::span<const std::uint8_t> data, std::string_view path,
                                    const S3Service::WriteAnswer& answer, TargetConnectionDelegate* delegate) const {
  // Without an ETag of a single part there is nothing to compare: the
  // Content-MD5 the write carried was the only guard.
  const auto etag = ContentDigest::fromS3ETag(answer.etag);
  if (!etag) return {};
  if (etag->value() == answer.sentMD5) {
    DigestTrust::noteDigestIsOfTheBytes(target_);
    return {};
  }
  // S3 checked the Content-MD5, and says the ETag is no MD5 of the bytes.
  if (answer.encryptedWithOwnKey) return {};
  // Another ETag is what a server that stored damaged bytes answers (one
  // that checks no digest of the payload), and also what a server whose
  // ETags are no MD5s answers for whole ones: only the bytes tell, read
  // back whole, however large (a damaged pack listed as stored would never
  // be written again).
  const std::string sentMD5 = StringExtra::hexStringWithData(answer.sentMD5);
  std::string readETag;
  auto back = s3_->dataAtPath(path, nullptr, delegate, &readETag);
  if (!back && back.error().code() != ErrorCode::NotFound) {
    const std::string text = fmt::format(
        "the write of {} is not known to be stored whole: the ETag {} of its answer is not the MD5 ({}) of the {} "
        "bytes sent, and reading it back failed: {}",
        path, answer.etag, sentMD5, data.size(), back.error().description());
    LogError("{}", text);
    return fail(Error(kErrorDomain, ErrorCode::General, text).withUnderlyingError(back.error()));
  }
  if (!back || !std::ranges::equal(*back, data)) {
    const std::string stored = back ? fmt::format("{} other bytes", back->size()) : std::string("nothing");
    const std::string text = fmt::format(
        "the write of {} arrived damaged: the ETag {} of its answer is not the MD5 ({}) of the {} bytes "
        "sent, and {} {} read back",
        path, answer.etag, sentMD5, data.size(), stored, back ? "were" : "was");
    LogWarn("{}", text);
    return fail(kErrorDomain, ErrorCode::DamagedWrite, text);
  }
  // The bytes sent are stored whole. Under the same ETag again, that is
  // what this server's ETags are: no MD5s of the bytes.
  const auto readDigest = ContentDigest::fromS3ETag(readETag);
  if (readDigest && readDigest->value() == etag->value()) {
    DigestTrust::noteDigestsAreNotOfTheBytes(
        target_, fmt::format("the {} bytes written to {} read back whole under the same ETag {}, which is not their "
                             "MD5 ({})",
                             data.size(), path, answer.etag, sentMD5));
  } else if (readDigest && readDigest->value() == answer.sentMD5) {
    DigestTrust::noteDigestIsOfTheBytes(target_);
  }
  return {};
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
