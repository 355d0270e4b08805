#include "destinations/S3RemoteFS.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "destinations/DigestTrust.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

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
  S3Service::ReadAnswer answer;
  auto data = s3_->dataAtPath(path, dataTransferDelegate, delegate, &answer);
  if (data) noteOwnKey(answer.encryptedWithOwnKey, path);
  return data;
}

Result<VersionedBytes> S3RemoteFS::contentsOfFileAtPathWithVersion(std::string_view path,
                                                                  TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  S3Service::ReadAnswer answer;
  VOG_TRY(data, s3_->dataAtPath(path, nullptr, delegate, &answer));
  noteOwnKey(answer.encryptedWithOwnKey, path);
  // Any ETag names the version a conditional write compares with, of a
  // single part or not.
  return VersionedBytes{std::move(data), std::string(ContentDigest::bareS3ETag(answer.etag))};
}

std::optional<std::string> S3RemoteFS::versionOfBytes(std::span<const std::uint8_t> data) const {
  // A single-part object's ETag is the MD5 of its bytes where the server
  // keeps that promise at all.
  if (!DigestTrust::digestsAreOfTheBytes(target_)) return std::nullopt;
  auto md5 = ContentDigest::digestOf(ContentDigest::Kind::MD5, data);
  if (!md5) return std::nullopt;
  return StringExtra::hexStringWithData(*md5);
}

Result<VersionedWrite> S3RemoteFS::replaceDataIfVersion(std::span<const std::uint8_t> data, std::string_view path,
                                                        const std::optional<std::string>& version,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  // A version names what a condition compares only where this server's
  // ETags are digests of the bytes; where they are not (a gateway, a server
  // that encrypts at rest), the write is made plainly.
  if ((version && version->empty()) || !DigestTrust::digestsAreOfTheBytes(target_)) {
    return fail(kErrorDomain, ErrorCode::ConditionRefused,
                fmt::format("the destination names no version of {} that a write can be made over", path));
  }
  S3Service::WriteAnswer written;
  VOG_TRYV(s3_->replaceData(data, path, version, delegate, &written));
  // Stored whole where the answer's ETag is the MD5 of the bytes sent, or
  // S3 checked the Content-MD5 itself; otherwise what reads of the head
  // show decides (the caller reads it back, and writes a damaged one again).
  const auto digest = ContentDigest::fromS3ETag(written.etag);
  const bool whole = written.encryptedWithOwnKey ||
                     (digest && digest->kind() == ContentDigest::Kind::MD5 && digest->value() == written.sentMD5);
  return VersionedWrite{std::string(ContentDigest::bareS3ETag(written.etag)), whole};
}

Result<Bytes> S3RemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                      bool* digestMatched) {
  VOG_TRYV(setUp());
  S3Service::ReadAnswer answer;
  auto data = s3_->checkedDataAtPath(path, delegate, digestMatched, &answer);
  noteOwnKey(answer.encryptedWithOwnKey, path);
  return data;
}

void S3RemoteFS::noteOwnKey(bool encryptedWithOwnKey, std::string_view path) const {
  // The answer says the ETag is no MD5 of the bytes: this server's listings
  // show no digests of the bytes either, and are judged as such (by size),
  // so that no object a listing shows is taken for damaged and sent again.
  if (!encryptedWithOwnKey) return;
  DigestTrust::noteDigestsAreNotOfTheBytes(
      target_, fmt::format("the answer for {} says the object is encrypted with a KMS key or a customer's key, "
                           "whose ETag is no MD5 of its bytes",
                           path));
}

Result<void> S3RemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                   DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  S3Service::WriteAnswer written;
  WriteProof::Steps steps = proofSteps(path, delegate);
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    VOG_TRYV(s3_->putData(data, path, dataTransferDelegate, delegate, &written));
    sent.knowDigest(ContentDigest::Kind::MD5, written.sentMD5);
    return answerOf(written, data.size());
  };
  VOG_TRY(stored, WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate));
  noteWhatTheProofShows(stored, written, data.size(), path);
  return {};
}

Result<void> S3RemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                    TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUp());
  S3Service::WriteAnswer written;
  WriteProof::Steps steps = proofSteps(path, delegate);
  steps.later = nullptr;
  steps.write = [&](WriteProof::Sent& sent) -> Result<WriteProof::Answer> {
    VOG_TRYV(s3_->createData(data, path, delegate, &written));
    sent.knowDigest(ContentDigest::Kind::MD5, written.sentMD5);
    return answerOf(written, data.size());
  };
  VOG_TRY(stored, WriteProof::create(kErrorDomain, path, data, steps, delegate));
  noteWhatTheProofShows(stored, written, data.size(), path);
  return {};
}

WriteProof::Answer S3RemoteFS::answerOf(const S3Service::WriteAnswer& written, std::size_t size) const {
  WriteProof::Answer answer;
  answer.digest = ContentDigest::fromS3ETag(written.etag);
  // At a server that encrypts or compresses at rest, and behind a gateway,
  // an ETag of an MD5's form need not be one: a mismatch proves nothing.
  answer.digestIsOfTheBytes = false;
  answer.digestBelievedOfTheBytes = DigestTrust::digestsAreOfTheBytes(target_);
  answer.shown = written.etag;
  answer.version = versionOf(written.etag);
  // S3 checked the Content-MD5, and says the ETag is no MD5 of the bytes.
  answer.checkedByService = written.encryptedWithOwnKey;
  if (written.etag.empty()) {
    answer.withoutDigest = fmt::format("its answer carries no ETag for the {} bytes sent", size);
  } else if (ContentDigest::bareS3ETag(written.etag).find('-') != std::string::npos) {
    answer.withoutDigest =
        fmt::format("the ETag {} of its answer is that of an upload in parts, no MD5 of the {} bytes sent in one",
                    written.etag, size);
  } else {
    answer.withoutDigest = fmt::format("the ETag {} of its answer is no MD5 of the {} bytes sent", written.etag, size);
  }
  return answer;
}

std::string S3RemoteFS::versionOf(std::string_view etag) {
  // Only an ETag of a single part names a version two answers can be
  // compared by: a server that answers a single PUT with one of an upload
  // in parts (or with none) names none.
  if (!ContentDigest::fromS3ETag(etag)) return {};
  return StringExtra::lowerCased(ContentDigest::bareS3ETag(etag));
}

WriteProof::Steps S3RemoteFS::proofSteps(std::string_view path, TargetConnectionDelegate* delegate) {
  WriteProof::Steps steps;
  steps.readBack = [this, path, delegate]() -> Result<WriteProof::ReadBack> {
    WriteProof::ReadBack back;
    S3Service::ReadAnswer answer;
    auto data = s3_->dataAtPath(path, nullptr, delegate, &answer);
    const std::string& etag = answer.etag;
    if (!data) {
      const Error& e = data.error();
      if (e.code() == ErrorCode::NotFound) {
        back.state = WriteProof::ReadBack::State::Missing;
        return back;
      }
      // A storage class that keeps the object cold answers no read until it
      // is restored.
      if (e.code() == ErrorCode::AmazonError && e.userInfoInt("HTTPStatusCode") == 403 &&
          e.userInfoString("AmazonCode") == "InvalidObjectState") {
        back.state = WriteProof::ReadBack::State::Cold;
        return back;
      }
      return fail(e);
    }
    noteOwnKey(answer.encryptedWithOwnKey, path);
    back.bytes = std::move(*data);
    back.version = versionOf(etag);
    // An ETag that is the MD5 of what arrived names those very bytes.
    if (auto digest = ContentDigest::fromS3ETag(etag); digest && digest->check(back.bytes, path)) back.vouched = true;
    return back;
  };
  steps.later = laterProofs();
  steps.laterOverOtherVersions = laterOverOtherVersions();
  return steps;
}

WriteProof::Steps S3RemoteFS::readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) {
  return proofSteps(path, delegate);
}

void S3RemoteFS::noteWhatTheProofShows(const WriteProof::Stored& stored, const S3Service::WriteAnswer& written,
                                       std::size_t size, std::string_view path) const {
  noteOwnKey(written.encryptedWithOwnKey, path);
  const auto etag = ContentDigest::fromS3ETag(written.etag);
  if (stored.proof == WriteProof::Proof::AnswerDigest) {
    DigestTrust::noteDigestIsOfTheBytes(target_);
    return;
  }
  if (stored.proof != WriteProof::Proof::ReadBack || !etag) return;
  // The bytes sent are stored whole. Under the same ETag again, that is
  // what this server's ETags are: no MD5s of the bytes.
  const auto readDigest = ContentDigest::fromS3ETag(stored.readVersion);
  if (readDigest && readDigest->value() == etag->value()) {
    DigestTrust::noteDigestsAreNotOfTheBytes(
        target_, fmt::format("the {} bytes written to {} read back whole under the same ETag {}, which is not their "
                             "MD5 ({})",
                             size, path, written.etag, StringExtra::hexStringWithData(written.sentMD5)));
  } else if (readDigest && readDigest->value() == written.sentMD5) {
    DigestTrust::noteDigestIsOfTheBytes(target_);
  }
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
  const std::string item = StringExtra::stringByDeletingTrailingSlash(path);
  bool itemListed = false;
  VOG_TRYV(forEachObjectAtOrBelow(path, delegate, [&](const ObjectMetadata& metadata) {
    if (metadata.path() == item) itemListed = true;
    return s3_->deletePath(metadata.path(), delegate);
  }));
  // A file the listing does not show yet (a listing that lags behind a
  // write) is deleted all the same: a delete of a key that is not there
  // changes nothing, and one left behind would outlive what it belongs to.
  const bool bucketOnly = item.size() > 1 && item.find('/', 1) == std::string::npos;
  if (!itemListed && !bucketOnly && !path.ends_with('/')) VOG_TRYV(s3_->deletePath(item, delegate));
  return {};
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
  std::int64_t boundedDays =
      static_cast<std::int64_t>(std::min<std::uint64_t>(days, std::numeric_limits<std::int32_t>::max()));
  VOG_TRY(already, s3_->restoreObjectAtPath(path, boundedDays, delegate));
  if (alreadyRestoredOrRestoring != nullptr) *alreadyRestoredOrRestoring = already;
  return {};
}

Result<std::uint64_t> S3RemoteFS::freeBytesAtPath(std::string_view, TargetConnectionDelegate*) {
  return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace vog
