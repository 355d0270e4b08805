#include "repository/DozeImpl.h"

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "groundwork/remote/DamagedReadRetry.h"
#include "destinations/DigestTrust.h"
#include "destinations/UUIDShape.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackIndex.h"
#include "repository/PackWriter.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Pack header (signature, version, count) and the SHA-1 trailer.
constexpr std::uint64_t kPackHeader = PackWriter::kPackHeaderLength;
constexpr std::uint64_t kPackTrailer = 20;

std::unexpected<Error> dozeError(std::int64_t code, std::string_view text) {
  return fail(Doze::errorDomain(), code, text);
}

bool isHexSHA1Text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A name that stays one path component.
bool isPlainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

Result<void> checkPackId(const PackId& packId) {
  if (!isPlainName(packId.packSetName())) {
    return dozeError(ErrorCode::General, fmt::format("invalid pack set name '{}'", packId.packSetName()));
  }
  if (!isLowerHexSHA1(packId.packSHA1())) {
    return dozeError(ErrorCode::General, fmt::format("invalid pack SHA1 '{}'", packId.packSHA1()));
  }
  return {};
}

// Whether pack or index bytes are what their pack id names: a pack's SHA-1
// is its name; an index must have the length its count says, and its
// trailer (when it has one) must be the SHA-1 of the bytes before it.
bool matchesName(const PackId& packId, std::string_view suffix, std::span<const std::uint8_t> data) {
  if (suffix == "pack") {
    auto sha1 = SHA1Hash::hashData(data);
    return sha1 && *sha1 == packId.packSHA1();
  }
  if (data.size() < PackIndex::kHeaderLength) return false;
  const std::uint64_t count = IntegerIO::getUInt32(data.data() + PackIndex::kHeaderLength - 4);
  const std::uint64_t body = PackIndex::kHeaderLength + PackIndex::kEntryLength * count;
  if (data.size() == body) return true;  // rebuilt indexes carry no trailer
  if (data.size() != body + 20) return false;
  auto sha1 = SHA1Hash::hashData(data.first(static_cast<std::size_t>(body)));
  return sha1 && *sha1 == StringExtra::hexStringWithData(data.subspan(static_cast<std::size_t>(body)));
}

// Whether bytes that match their name are vouched for by it: a pack's
// name is its SHA-1, an index's trailer the SHA-1 of its entries; an index
// without a trailer shows only its length.
bool nameVouchesFor(std::string_view suffix, std::span<const std::uint8_t> data) {
  if (suffix == "pack" || data.size() < PackIndex::kHeaderLength) return suffix == "pack";
  const std::uint64_t count = IntegerIO::getUInt32(data.data() + PackIndex::kHeaderLength - 4);
  return data.size() != PackIndex::kHeaderLength + PackIndex::kEntryLength * count;
}

bool isS3NotFound(const Error& e) {
  return e.code() == ErrorCode::NotFound;
}

}  // namespace

bool isLowerHexSHA1(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::unique_ptr<DozeImpl>> DozeImpl::create(Target target, std::string computerUUID,
                                                   std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                   std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                   TargetConnectionDelegate* targetConnectionDelegate) {
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", errorDomain()));
  // Names the folder of the local pack cache.
  VOG_TRYV(UUIDShape::check(target.targetUUID(), "destination UUID", errorDomain()));
  VOG_TRY(connection, target.newConnection());
  return std::make_unique<DozeImpl>(std::move(target), std::move(connection), std::move(computerUUID),
                                    std::move(s3ObjectSet), std::move(s3GlacierObjectSet), targetConnectionDelegate);
}

DozeImpl::DozeImpl(Target target, std::unique_ptr<TargetConnection> targetConnection, std::string computerUUID,
                   std::shared_ptr<TargetObjectSet> s3ObjectSet, std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                   TargetConnectionDelegate* targetConnectionDelegate)
    : target_(std::move(target)),
      targetConnection_(std::move(targetConnection)),
      computerUUID_(std::move(computerUUID)),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      targetConnectionDelegate_(targetConnectionDelegate),
      failedWrites_(target_, computerUUID_),
      damagedPacks_(target_, computerUUID_) {}

DozeImpl::~DozeImpl() = default;

// --- paths ---------------------------------------------------------------

std::string DozeImpl::pathPrefix() const {
  const std::string& path = target_.endpoint().path();
  return path == "/" ? std::string() : path;
}

Result<std::string> DozeImpl::storageTypePrefix(StorageType storageType) const {
  if (storageType == StorageType::S3) return std::string();
  if (storageType == StorageType::S3Glacier) return std::string("glacier/");
  return dozeError(ErrorCode::General,
                   fmt::format("must be S3 or S3Glacier (storage type {})", storageTypeValue(storageType)));
}

Result<std::string> DozeImpl::masterPathForBucketUUID(std::string_view bucketUUID) const {
  VOG_TRYV(UUIDShape::check(bucketUUID, "folder UUID", errorDomain()));
  return fmt::format("{}/{}/bucketdata/{}/refs/heads/master", pathPrefix(), computerUUID_, bucketUUID);
}

Result<std::string> DozeImpl::objectPathForSHA1(std::string_view sha1, StorageType storageType) const {
  if (!isHexSHA1Text(sha1)) return dozeError(ErrorCode::General, fmt::format("invalid SHA1 '{}'", sha1));
  const std::int32_t type = target_.targetType();
  if (sha1.size() == 40) {
    if (type == kTargetSFTP || type == kTargetDropbox || type == kTargetAmazonDrive) {
      return fmt::format("{}/{}/objects/{}/{}", pathPrefix(), computerUUID_, sha1.substr(0, 2), sha1.substr(2));
    }
    if (type == kTargetOneDrive) return fmt::format("{}/{}/objects/{}", pathPrefix(), computerUUID_, sha1);
  }
  VOG_TRY(prefix, storageTypePrefix(storageType));
  return fmt::format("{}/{}{}/objects/{}", pathPrefix(), prefix, computerUUID_, sha1);
}

std::string DozeImpl::legacy1SFTPObjectPathForSHA1(std::string_view sha1) const {
  return fmt::format("{}/{}/objects/{}", pathPrefix(), computerUUID_, sha1);
}
std::string DozeImpl::legacy2SFTPObjectPathForSHA1(std::string_view sha1) const {
  return fmt::format("{}/{}/objects/{}/{}/{}", pathPrefix(), computerUUID_, sha1.substr(0, 2), sha1.substr(2, 2),
                     sha1.substr(4));
}
std::string DozeImpl::legacy1DropboxObjectPathForSHA1(std::string_view sha1) const {
  return legacy2SFTPObjectPathForSHA1(sha1);
}
std::string DozeImpl::legacy2DropboxObjectPathForSHA1(std::string_view sha1) const {
  return legacy1SFTPObjectPathForSHA1(sha1);
}
std::string DozeImpl::legacyAmazonDriveObjectPathForSHA1(std::string_view sha1) const {
  return legacy1SFTPObjectPathForSHA1(sha1);
}
std::string DozeImpl::legacyOneDriveObjectPathForSHA1(std::string_view sha1) const {
  return fmt::format("{}/{}/objects/{}/{}", pathPrefix(), computerUUID_, sha1.substr(0, 2), sha1.substr(2));
}

std::vector<std::string> DozeImpl::legacyObjectPathsForSHA1(std::string_view sha1) const {
  // The split forms need the whole 40 digits; objectPathForSHA1 has already
  // refused anything that is not hex.
  if (sha1.size() != 40) return {};
  switch (target_.targetType()) {
    case kTargetSFTP:
      return {legacy1SFTPObjectPathForSHA1(sha1), legacy2SFTPObjectPathForSHA1(sha1)};
    case kTargetDropbox:
      return {legacy1DropboxObjectPathForSHA1(sha1), legacy2DropboxObjectPathForSHA1(sha1)};
    case kTargetAmazonDrive:
      return {legacyAmazonDriveObjectPathForSHA1(sha1)};
    case kTargetOneDrive:
      return {legacyOneDriveObjectPathForSHA1(sha1)};
    default:
      return {};
  }
}

Result<std::string> DozeImpl::packSetPrefix(std::string_view packSetName, StorageType storageType) const {
  if (!isPlainName(packSetName)) {
    return dozeError(ErrorCode::General, fmt::format("invalid pack set name '{}'", packSetName));
  }
  VOG_TRY(prefix, storageTypePrefix(storageType));
  return fmt::format("{}/{}{}/packsets/{}/", pathPrefix(), prefix, computerUUID_, packSetName);
}

Result<std::string> DozeImpl::s3PathForPackId(const PackId& packId, std::string_view suffix,
                                              StorageType storageType) const {
  VOG_TRYV(checkPackId(packId));
  VOG_TRY(prefix, packSetPrefix(packId.packSetName(), storageType));
  return fmt::format("{}{}.{}", prefix, packId.packSHA1(), suffix);
}

Result<std::string> DozeImpl::cachePathForPackId(const PackId& packId, std::string_view suffix,
                                                 StorageType storageType) const {
  VOG_TRYV(checkPackId(packId));
  VOG_TRYV(storageTypePrefix(storageType));
  const std::string& k = packId.packSHA1();
  return fmt::format("{}/{}{}/{}/packsets/{}/{}/{}.{}", UserLibrary::vogCachePath(), target_.targetUUID(),
                     storageType == StorageType::S3Glacier ? "/glacier" : "", computerUUID_, packId.packSetName(),
                     k.substr(0, 2), k.substr(2), suffix);
}

std::set<PackId> DozeImpl::packIdsForPackSet(std::string_view packSetName, std::string_view prefix,
                                             const std::vector<std::string>& paths) {
  constexpr std::string_view kSuffix = ".pack";
  std::set<PackId> ids;
  for (const std::string& path : paths) {
    std::string_view p(path);
    if (!p.starts_with(prefix) || !p.ends_with(kSuffix)) continue;
    std::string_view name = p.substr(prefix.size(), p.size() - prefix.size() - kSuffix.size());
    if (!isLowerHexSHA1(name)) {
      if (p.size() > prefix.size() + kSuffix.size()) LogDebug("ignoring unexpected pack path {}", path);
      continue;
    }
    ids.emplace(std::string(packSetName), std::string(name));
  }
  return ids;
}

// --- head and reflog ---------------------------------------------------------

Result<BlobKey> DozeImpl::headBlobKeyForBucketUUID(std::string_view bucketUUID) {
  VOG_TRY(read, headBlobKeyWithVersion(bucketUUID));
  return std::move(read.head);
}

Result<Doze::VersionedHead> DozeImpl::headBlobKeyWithVersion(std::string_view bucketUUID) {
  VOG_TRY(path, masterPathForBucketUUID(bucketUUID));
  // A head is always 40 hex digits and perhaps a "Y": an empty or garbled
  // one arrived damaged, and is read again before it fails the folder.
  std::string version;
  auto key = DamagedReadRetry::run(
      fmt::format("head of folder {}", bucketUUID),
      [&]() -> Result<Bytes> {
        VOG_TRY(read, targetConnection_->contentsOfFileAtPathWithVersion(path, targetConnectionDelegate_));
        version = std::move(read.version);
        return std::move(read.data);
      },
      [&](Bytes& data) -> Result<BlobKey> {
        std::string text(data.begin(), data.end());
        if (!UTF8Text::isValid(text)) {
          return fail(Error(errorDomain(), ErrorCode::General, fmt::format("invalid head for bucket {}", bucketUUID))
                          .withUserInfo(kDamagedHeadKey, std::int64_t{1}));
        }
        bool stretched = false;
        std::string sha1 = text;
        if (text.size() >= 41) {
          stretched = text[40] == 'Y';
          sha1 = text.substr(0, 40);
        }
        auto key = BlobKey::createWithSHA1(sha1, StorageType::S3, stretched, false);
        if (!key) return fail(key.error().withUserInfo(kDamagedHeadKey, std::int64_t{1}));
        return key;
      },
      targetConnectionDelegate_);
  if (!key && key.error().code() == ErrorCode::NotFound) {
    return dozeError(ErrorCode::NotFound, fmt::format("head blob key not found for bucket {}", bucketUUID));
  }
  if (!key) return std::unexpected(key.error());
  return VersionedHead{std::move(*key), std::move(version)};
}

namespace {
// What a head reference holds: the commit's SHA-1, "Y" where it is under
// the stretched key.
std::string headReferenceText(const BlobKey& key) { return key.sha1() + (key.stretchEncryptionKey() ? "Y" : ""); }
std::span<const std::uint8_t> headReferenceBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Result<void> DozeImpl::setHeadBlobKey(const BlobKey& key, std::string_view bucketUUID) {
  VOG_TRY(path, masterPathForBucketUUID(bucketUUID));
  // Never over objects that are not shown stored whole.
  VOG_TRYV(proveWritesShownLate());
  const std::string text = headReferenceText(key);
  // A read-back that still shows the head before is proven later, with the
  // reflog entry that follows (the move reads the head back meanwhile):
  // one wait for both where the destination shows writes late.
  VOG_TRYV(targetConnection_->writeOverProvenLater(headReferenceBytes(text), path, targetConnectionDelegate_));
  notePossiblyUnproven(path, false);
  return {};
}

std::optional<std::string> DozeImpl::headVersionFor(const BlobKey& key) {
  return targetConnection_->versionOfBytes(headReferenceBytes(headReferenceText(key)));
}

Result<VersionedWrite> DozeImpl::setHeadBlobKeyIfVersion(const BlobKey& key, std::string_view bucketUUID,
                                                         const std::optional<std::string>& version) {
  VOG_TRY(path, masterPathForBucketUUID(bucketUUID));
  VOG_TRYV(proveWritesShownLate());
  const std::string text = headReferenceText(key);
  return targetConnection_->replaceDataIfVersion(headReferenceBytes(text), path, version, targetConnectionDelegate_);
}

Result<void> DozeImpl::deleteHeadBlobKeyForBucketUUID(std::string_view bucketUUID) {
  VOG_TRY(path, masterPathForBucketUUID(bucketUUID));
  VOG_TRYV(proveWritesShownLate());
  return targetConnection_->removeItemAtPath(path, targetConnectionDelegate_);
}

Result<std::vector<std::string>> DozeImpl::reflogEntryIdsForBucketUUID(std::string_view bucketUUID) {
  VOG_TRYV(UUIDShape::check(bucketUUID, "folder UUID", errorDomain()));
  const std::string prefix = fmt::format("{}/{}/bucketdata/{}/refs/logs/master", pathPrefix(), computerUUID_, bucketUUID);
  VOG_TRY(paths, targetConnection_->pathsWithPrefix(prefix, targetConnectionDelegate_));
  std::vector<std::string> ids;
  ids.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto slash = path.rfind('/');
    ids.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return ids;
}

Result<DictNode> DozeImpl::reflogEntryWithId(std::string_view entryId, std::string_view bucketUUID) {
  VOG_TRYV(UUIDShape::check(bucketUUID, "folder UUID", errorDomain()));
  if (!isPlainName(entryId)) return dozeError(ErrorCode::General, fmt::format("invalid reflog entry id '{}'", entryId));
  const std::string path =
      fmt::format("{}/{}/bucketdata/{}/refs/logs/master/{}", pathPrefix(), computerUUID_, bucketUUID, entryId);
  VOG_TRY(data, targetConnection_->contentsOfFileAtPath(path, targetConnectionDelegate_));
  return DictNode::dictNodeWithXMLData(data);
}

Result<void> DozeImpl::putReflogItem(std::span<const std::uint8_t> data, std::string_view bucketUUID) {
  VOG_TRYV(UUIDShape::check(bucketUUID, "folder UUID", errorDomain()));
  // An entry names a commit whose objects are all shown stored whole (the
  // head write it follows is proven with the move's own read-back).
  const bool onlyHeads = std::ranges::all_of(
      awaitingProof_, [](const std::string& awaiting) { return awaiting.ends_with("/refs/heads/master"); });
  if (!onlyHeads) VOG_TRYV(proveWritesShownLate());
  // Entries are named by the second they were written in. Two head moves
  // within one second must not overwrite each other's entry: the later one
  // takes the next free second, which keeps the names numeric and ordered.
  double seconds = std::round(Date::now().timeIntervalSince1970() - kSecondsFrom1970To2001);
  std::string path;
  for (int attempt = 0;; ++attempt, seconds += 1) {
    path = fmt::format("{}/{}/bucketdata/{}/refs/logs/master/{:.0f}", pathPrefix(), computerUUID_, bucketUUID,
                       seconds);
    VOG_TRY(exists, targetConnection_->fileExistsAtPath(path, nullptr, targetConnectionDelegate_));
    if (!exists || attempt == 60) break;
  }
  return targetConnection_->writeData(data, path, nullptr, targetConnectionDelegate_);
}

// --- standalone objects ------------------------------------------------------

TargetObjectSet* DozeImpl::objectSetForStorageType(StorageType storageType, std::string_view sha1) const {
  if (storageType == StorageType::S3) return s3ObjectSet_.get();
  if (storageType != StorageType::S3Glacier) return nullptr;
  if (s3GlacierObjectSet_) return s3GlacierObjectSet_.get();
  // Only where both storage types share one object path (the providers
  // without a "glacier/" area) does the standard set describe these objects.
  // Anywhere else an answer from it could skip an upload that is needed.
  auto glacierPath = objectPathForSHA1(sha1, StorageType::S3Glacier);
  auto standardPath = objectPathForSHA1(sha1, StorageType::S3);
  if (glacierPath && standardPath && *glacierPath == *standardPath) return s3ObjectSet_.get();
  return nullptr;
}

Result<Doze::ObjectPresence> DozeImpl::containsObjectForSHA1(std::string_view sha1, StorageType storageType,
                                                             bool forceTargetCheck) {
  if (storageType == StorageType::Glacier) return ObjectPresence{true, std::nullopt};
  // A value cast from an unchecked integer names no place to look.
  if (storageType != StorageType::S3 && storageType != StorageType::S3Glacier) {
    LogError("containsObjectForSHA1: storage type {} for blob {} is unknown; returning NO",
             storageTypeValue(storageType), sha1);
    return ObjectPresence{};
  }
  std::uint64_t dataSize = 0;
  if (TargetObjectSet* set = objectSetForStorageType(storageType, sha1)) {
    if (auto listed = set->containsSHA1(sha1)) return ObjectPresence{true, *listed};
    if (!forceTargetCheck) return ObjectPresence{};
  }
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  VOG_TRY(exists, targetConnection_->fileExistsAtPath(path, &dataSize, targetConnectionDelegate_));
  if (exists) return ObjectPresence{true, dataSize};
  for (const std::string& legacy : legacyObjectPathsForSHA1(sha1)) {
    VOG_TRY(found, targetConnection_->fileExistsAtPath(legacy, &dataSize, targetConnectionDelegate_));
    if (found) return ObjectPresence{true, dataSize};
  }
  return ObjectPresence{};
}

Result<bool> DozeImpl::containsObjectOfBytes(std::span<const std::uint8_t> data, std::string_view sha1,
                                             StorageType storageType) {
  if (storageType == StorageType::Glacier) return true;
  if (storageType != StorageType::S3 && storageType != StorageType::S3Glacier) {
    LogError("containsObjectOfBytes: storage type {} for blob {} is unknown; returning NO",
             storageTypeValue(storageType), sha1);
    return false;
  }
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  // Written by this storage layer and proven before anything relies on it.
  if (awaitingProof_.contains(path)) return true;
  if (failedWrites_.contains(path)) {
    LogWarn(
        "the last write of object {} from this computer did not end stored whole; writing it again whatever "
        "the destination lists",
        sha1);
    return false;
  }
  if (TargetObjectSet* set = objectSetForStorageType(storageType, sha1)) {
    if (!set->containsSHA1(sha1)) return false;
    // The same bytes under a name made from them replace nothing of value:
    // a listed copy that may not be them is written again.
    const TargetObjectSet::Fit fit = set->fitOf(sha1, data, DigestTrust::digestsAreOfTheBytes(target_));
    switch (fit.verdict) {
      case TargetObjectSet::Fit::Verdict::NotListed: return false;
      case TargetObjectSet::Fit::Verdict::Fits: return true;
      case TargetObjectSet::Fit::Verdict::OtherSize:
        LogWarn(
            "object {} is listed at the destination with {} bytes, not the {} stored under its name; writing "
            "it again",
            sha1, fit.listedSize, data.size());
        return false;
      case TargetObjectSet::Fit::Verdict::OtherDigest:
        LogWarn(
            "object {} is listed at the destination with a digest that is not that of the {} bytes stored under "
            "its name; writing it again",
            sha1, data.size());
        return false;
    }
  }
  auto fits = [&](const std::string& at) -> Result<bool> {
    std::uint64_t dataSize = 0;
    VOG_TRY(exists, targetConnection_->fileExistsAtPath(at, &dataSize, targetConnectionDelegate_));
    if (exists && dataSize != data.size()) {
      LogWarn("{} holds {} bytes, not the {} stored under its name; writing it again", at, dataSize, data.size());
      return false;
    }
    return exists;
  };
  VOG_TRY(atPath, fits(path));
  if (atPath) return true;
  for (const std::string& legacy : legacyObjectPathsForSHA1(sha1)) {
    VOG_TRY(atLegacy, fits(legacy));
    if (atLegacy) return true;
  }
  return false;
}

Result<bool> DozeImpl::isObjectDownloadableForSHA1(std::string_view sha1, StorageType storageType) {
  if (storageType == StorageType::Glacier) return false;
  if (storageType != StorageType::S3 && storageType != StorageType::S3Glacier) {
    return dozeError(ErrorCode::General, "unknown storage type");
  }
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  if (storageType == StorageType::S3) {
    return targetConnection_->fileExistsAtPath(path, nullptr, targetConnectionDelegate_);
  }
  return targetConnection_->isObjectRestoredAtPath(path, targetConnectionDelegate_);
}

Result<bool> DozeImpl::restoreObjectForSHA1(std::string_view sha1, std::uint64_t forDays, StorageType storageType) {
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  bool alreadyRestoredOrRestoring = false;
  auto restored =
      targetConnection_->restoreObjectAtPath(path, forDays, &alreadyRestoredOrRestoring, targetConnectionDelegate_);
  if (!restored && isS3NotFound(restored.error())) {
    return dozeError(ErrorCode::NotFound, fmt::format("object {} can't be restored because it's not found", sha1));
  }
  if (!restored) return std::unexpected(restored.error());
  return alreadyRestoredOrRestoring;
}

Result<Bytes> DozeImpl::dataForSHA1(std::string_view sha1, StorageType storageType) {
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  auto data = targetConnection_->contentsOfFileAtPath(path, targetConnectionDelegate_);
  if (data) return data;
  Error last = data.error();
  if (last.code() == ErrorCode::NotFound) {
    for (const std::string& legacy : legacyObjectPathsForSHA1(sha1)) {
      auto older = targetConnection_->contentsOfFileAtPath(legacy, targetConnectionDelegate_);
      if (older) return older;
      last = older.error();
      if (last.code() != ErrorCode::NotFound) break;
    }
  }
  if (last.code() == ErrorCode::NotFound) {
    return dozeError(ErrorCode::NotFound, fmt::format("object not found at target for SHA1 {}", sha1));
  }
  if (last.domain() == kS3ServiceErrorDomain && last.code() == ErrorCode::AmazonError &&
      last.userInfoString("AmazonCode") == "InvalidObjectState") {
    return dozeError(ErrorCode::NotDownloadable, fmt::format("S3 object {} not downloadable", sha1));
  }
  return std::unexpected(last);
}

Result<void> DozeImpl::putData(std::span<const std::uint8_t> data, std::string_view sha1, StorageType storageType,
                               DataTransferDelegate* dataTransferDelegate) {
  VOG_TRY(path, objectPathForSHA1(sha1, storageType));
  if (auto written =
          targetConnection_->writeDataProvenLater(data, path, dataTransferDelegate, targetConnectionDelegate_);
      !written) {
    // Whatever the write left there is not known to be the bytes.
    failedWrites_.add(path, written.error().description());
    return written;
  }
  notePossiblyUnproven(path, true);
  ObjectMetadata record(path, Date::now(), static_cast<std::int64_t>(data.size()), "STANDARD");
  TargetObjectSet* set = storageType == StorageType::S3 ? s3ObjectSet_.get()
                         : storageType == StorageType::S3Glacier ? s3GlacierObjectSet_.get()
                                                     : nullptr;
  if (set) set->add(record, sha1);
  return {};
}

// --- packs and indexes ------------------------------------------------------

Result<std::set<PackId>> DozeImpl::packIdsForPackSet(std::string_view packSetName, StorageType storageType) {
  VOG_TRY(prefix, packSetPrefix(packSetName, storageType));
  VOG_TRY(objects, targetConnection_->objectsWithPrefix(prefix, targetConnectionDelegate_));
  std::vector<std::string> paths;
  paths.reserve(objects.size());
  std::unordered_map<std::string, ListedPack> listed;
  std::erase_if(listedIndexes_, [&](const std::string& path) { return path.starts_with(prefix); });
  for (const ObjectMetadata& object : objects) {
    paths.push_back(object.path());
    if (object.path().ends_with(".index")) listedIndexes_.insert(object.path());
    if (!object.path().ends_with(".pack") || object.size() < 0) continue;
    listed.insert_or_assign(object.path(), listedPackOf(object));
  }
  // A damaged pack that the destination shows otherwise, or not at all, is
  // no longer known damaged.
  damagedPacks_.removeUnder(prefix, [&](const std::string& path, const std::string& identity) {
    auto shown = listed.find(path);
    return shown != listed.end() && shown->second.identity == identity;
  });
  for (auto& [path, pack] : listed) listedPacks_.insert_or_assign(path, std::move(pack));
  return packIdsForPackSet(packSetName, prefix, paths);
}

DozeImpl::ListedPack DozeImpl::listedPackOf(const ObjectMetadata& object) {
  // What changes with every write of the name: a copy shown so is the
  // copy that was read.
  const auto& digest = object.listedDigest();
  return ListedPack{fmt::format("{} bytes, digest {}, modified {:.3f}", object.size(),
                                digest ? StringExtra::hexStringWithData(digest->value()) : std::string("none"),
                                object.lastModified().timeIntervalSince1970()),
                    digest};
}

bool DozeImpl::packIndexWasListed(const PackId& packId) const {
  auto path = s3PathForPackId(packId, "index", StorageType::S3);
  return path && listedIndexes_.contains(*path);
}

bool DozeImpl::knownDamaged(const std::string& path) {
  auto recorded = damagedPacks_.identityOf(path);
  if (!recorded) return false;
  auto listed = listedPacks_.find(path);
  // Not listed by this storage layer: not known to be the copy read.
  return listed != listedPacks_.end() && listed->second.identity == *recorded;
}

bool DozeImpl::isPackKnownDamaged(const PackId& packId, StorageType storageType) {
  auto path = s3PathForPackId(packId, "pack", storageType);
  return path && knownDamaged(*path);
}

std::vector<PackId> DozeImpl::packsStoredLately(std::string_view packSetName, StorageType storageType) {
  std::vector<PackId> packs;
  // The set's folder of local copies: "<set>/<2 digits>/<38 digits>.pack".
  auto anyCopy = cachePathForPackId(PackId(std::string(packSetName), std::string(40, '0')), "pack", storageType);
  if (!anyCopy) return packs;
  const std::filesystem::path folder = std::filesystem::path(*anyCopy).parent_path().parent_path();
  const std::int64_t now = static_cast<std::int64_t>(Date::now().timeIntervalSince1970());
  std::error_code ec;
  for (std::filesystem::directory_iterator outer(folder, ec), end; !ec && outer != end; outer.increment(ec)) {
    const std::string first = outer->path().filename().string();
    std::error_code inner;
    for (std::filesystem::directory_iterator copy(outer->path(), inner); !inner && copy != end;
         copy.increment(inner)) {
      const std::filesystem::path& file = copy->path();
      const std::string sha1 = first + file.stem().string();
      if (file.extension() != ".pack" || !isLowerHexSHA1(sha1)) continue;
      // The copy is written when the pack is stored there or read whole
      // there, never otherwise.
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          now - static_cast<std::int64_t>(st.st_mtim.tv_sec) > kStoredLatelySeconds) {
        continue;
      }
      PackId packId{std::string(packSetName), sha1};
      if (lastWriteOfPackFailed(packId, storageType)) continue;
      packs.push_back(std::move(packId));
    }
  }
  return packs;
}

Result<std::optional<Bytes>> DozeImpl::provenDamagedPackData(const PackId& packId, StorageType storageType) {
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  auto unproven = [&](std::string_view why) -> Result<std::optional<Bytes>> {
    LogWarn("{} is not proven stored damaged: {}", path, why);
    return std::optional<Bytes>();
  };
  if (!knownDamaged(path)) return unproven("the destination does not list it as it was when it was found damaged");
  const ListedPack& listed = listedPacks_.at(path);
  // Only the destination's own digest of what it stores tells the stored
  // copy from bytes damaged on the way (two reads alike may be one cache's
  // damage).
  if (!listed.digest) return unproven("the destination's listing shows no digest of the copy it stores");
  if (!DigestTrust::digestsAreOfTheBytes(target_)) {
    return unproven("this destination's digests are not known to be digests of the bytes");
  }
  auto stored = DamagedReadRetry::run(
      fmt::format("pack {} as stored", packId.description()),
      [&]() { return targetConnection_->contentsOfFileAtPath(path, targetConnectionDelegate_); },
      [&](Bytes& data) -> Result<Bytes> {
        VOG_TRYV(listed.digest->check(data, path));
        return std::move(data);
      },
      targetConnectionDelegate_);
  if (!stored) {
    if (isS3NotFound(stored.error())) return unproven("it is not there");
    if (stored.error().code() != ErrorCode::DigestMismatch) return std::unexpected(stored.error());
    return unproven("no read of it brought bytes of the digest the listing shows of the copy stored");
  }
  if (matchesName(packId, "pack", *stored)) return unproven("the copy stored is the pack");
  return std::optional<Bytes>(std::move(*stored));
}

Result<std::optional<Bytes>> DozeImpl::packDataStoredWhole(const PackId& packId, StorageType storageType) {
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  bool storedSo = false;
  auto data = fetchPackFile(packId, "pack", path, false, &storedSo);
  if (!data) {
    if (isS3NotFound(data.error())) return std::optional<Bytes>();
    return std::unexpected(data.error());
  }
  if (!matchesName(packId, "pack", *data)) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(*data));
}

Result<bool> DozeImpl::removeDamagedPack(const PackId& packId, StorageType storageType) {
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  auto recorded = damagedPacks_.identityOf(path);
  if (!recorded) return false;
  VOG_TRY(objects, targetConnection_->objectsWithPrefix(path, targetConnectionDelegate_));
  const auto shown = std::ranges::find_if(objects, [&](const ObjectMetadata& object) { return object.path() == path; });
  if (shown == objects.end() || shown->size() < 0 || listedPackOf(*shown).identity != *recorded) {
    LogWarn("{} is listed otherwise now than when it was found damaged ({}); leaving it", path,
            shown == objects.end() ? std::string("not listed") : listedPackOf(*shown).identity);
    return false;
  }
  VOG_TRYV(deleteIndex(packId));
  VOG_TRYV(deletePack(packId, storageType));
  return true;
}

std::shared_ptr<const Bytes> DozeImpl::heldPackData(const std::string& cachePath) const {
  if (heldPack_ && heldPack_->cachePath == cachePath) return heldPack_->data;
  auto damaged = damagedHeld_.find(cachePath);
  return damaged == damagedHeld_.end() ? nullptr : damaged->second;
}

bool DozeImpl::writeCacheFile(const std::string& path, std::span<const std::uint8_t> data) {
  if (auto written = LocalCacheFile::write(path, data); !written) {
    LogError("error writing cache file {}: {}", path, written.error().localizedDescription());
    return false;
  }
  return true;
}

std::optional<Bytes> DozeImpl::checkedCachedData(const PackId& packId, std::string_view suffix,
                                                 const std::string& path) {
  auto cached = LocalCacheFile::read(path);
  if (!cached) {
    LogError("failed to read cache file {}: {}", path, cached.error().localizedDescription());
    return std::nullopt;
  }
  if (!*cached) return std::nullopt;
  if (!matchesName(packId, suffix, **cached)) {
    LogWarn("local copy {} does not match {}; fetching it again", path, packId.description());
    verifiedCachePaths_.erase(path);
    if (auto removed = LocalCacheFile::remove(path); !removed) {
      LogError("failed to delete {}: {}", path, removed.error().localizedDescription());
    }
    return std::nullopt;
  }
  if (suffix == "pack") verifiedCachePaths_.insert(path);
  return std::move(**cached);
}

Result<Bytes> DozeImpl::fetchPackFile(const PackId& packId, std::string_view suffix, const std::string& path,
                                      bool knownStoredSo, bool* storedSo) {
  // Where the destination's answers carry a digest of the bytes, a read
  // whose bytes do not have it was damaged on the way: it says nothing of
  // the stored copy, and is made again. So is one whose bytes are not what
  // the name says, which may be either, until the destination's digest of
  // what it stores vouches for them or two reads bring them alike: that is
  // the stored copy, and reading it again would bring it again. What every
  // read brings damaged on the way fails as that; bytes that are not the
  // name are handed on for the caller to judge (an index is then made
  // again from its pack), never kept as a trusted local copy.
  *storedSo = false;
  const bool checked = !digestsSeenNotOfTheBytes_ && DigestTrust::digestsAreOfTheBytes(target_);
  struct Fetched {
    Bytes data;
    std::optional<Error> damagedOnTheWay;
  };
  std::optional<Bytes> notTheName;
  std::vector<std::string> othersSeen;  // the SHA-1s of the bytes read that were not the name
  auto fetched = DamagedReadRetry::run(
      fmt::format("{} of {}", suffix, packId.description()),
      [&]() -> Result<Fetched> {
        bool vouched = false;
        Fetched read;
        if (!checked) {
          VOG_TRY(data, targetConnection_->contentsOfFileAtPath(path, targetConnectionDelegate_));
          read.data = std::move(data);
        } else {
          auto data = targetConnection_->checkedContentsOfFileAtPath(path, targetConnectionDelegate_, &vouched);
          if (!data && data.error().code() == ErrorCode::DigestMismatch) return Fetched{{}, data.error()};
          if (!data) return fail(data.error());
          read.data = std::move(*data);
        }
        if (matchesName(packId, suffix, read.data)) return read;
        VOG_TRY(sha1, SHA1Hash::hashData(read.data));
        const bool alike = std::ranges::find(othersSeen, sha1) != othersSeen.end();
        othersSeen.push_back(std::move(sha1));
        if (!vouched && !alike && !knownStoredSo) return read;
        // As stored: ends the reads (a failed read is not made again).
        *storedSo = true;
        notTheName = std::move(read.data);
        return dozeError(ErrorCode::General,
                         fmt::format("{} at the destination does not match {}, as {}", path, packId.description(),
                                     vouched ? "the destination's digest of what it stores vouches"
                                     : alike ? "two reads of it brought alike"
                                             : "an earlier job found it stored so"));
      },
      [&](Fetched& read) -> Result<Bytes> {
        if (read.damagedOnTheWay) return fail(*read.damagedOnTheWay);
        if (matchesName(packId, suffix, read.data)) return std::move(read.data);
        notTheName = std::move(read.data);
        return dozeError(ErrorCode::General,
                         fmt::format("{} at the destination does not match {}", path, packId.description()));
      },
      targetConnectionDelegate_);
  if (fetched) return fetched;
  const Error& error = fetched.error();
  if (error.code() == ErrorCode::DigestMismatch) {
    // A server whose answers carry a value of a digest's form that is none
    // (one that encrypts at rest, a gateway) brings whole bytes under it at
    // every read: the name tells, once more read without the check. Only a
    // name that vouches for the bytes tells: an index without a trailer
    // (one made again from its pack) shows only its length, which damage
    // on the way keeps.
    auto plain = targetConnection_->contentsOfFileAtPath(path, targetConnectionDelegate_);
    if (plain && matchesName(packId, suffix, *plain) && nameVouchesFor(suffix, *plain)) {
      LogWarn(
          "{} reads whole only when its answer's digest is not checked: this destination's digests are taken "
          "for no digests of the bytes in this job",
          path);
      digestsSeenNotOfTheBytes_ = true;
      return plain;
    }
    const std::string text =
        fmt::format("{} could not be read whole this time: every read of it arrived damaged on the way (the last: {})",
                    path, error.localizedDescription());
    LogError("{}", text);
    return fail(Error(error.domain(), error.code(), text));
  }
  if (notTheName && error.domain() == errorDomain()) {
    LogError("{} at the destination does not match {}; not keeping a local copy", path, packId.description());
    return std::move(*notTheName);
  }
  return fetched;
}

Result<Bytes> DozeImpl::dataForPackId(const PackId& packId, std::string_view suffix, StorageType storageType,
                                      bool forItsObjects) {
  VOG_TRY(cachePath, cachePathForPackId(packId, suffix, storageType));
  VOG_TRY(path, s3PathForPackId(packId, suffix, storageType));
  // A pack whose last write from here was not shown whole is read from the
  // destination: a local copy holds the bytes sent, not what is stored.
  const bool unproven = suffix == "pack" && failedWrites_.contains(path);
  if (!unproven) {
    if (heldPack_ && heldPack_->cachePath == cachePath) return *heldPack_->data;
    if (auto cached = checkedCachedData(packId, suffix, cachePath)) return std::move(*cached);
  }
  if (suffix == "pack") {
    // Read once in this job and found stored damaged: its whole objects
    // are read from these bytes, each checked against its own name.
    if (auto damaged = damagedHeld_.find(cachePath); damaged != damagedHeld_.end()) return *damaged->second;
  }
  // A pack an earlier job found stored damaged, which the listing shows as
  // it was then, is no pack: it is not read again as one (it costs a
  // computer one read, not one per job). Only for its objects, each checked
  // against its own name, is it read, once in a job, and taken as stored
  // (reading it again would only bring the same bytes).
  const bool knownStoredSo = suffix == "pack" && knownDamaged(path);
  if (knownStoredSo && !forItsObjects) {
    const Error damaged(errorDomain(), ErrorCode::General,
                        fmt::format("pack {} was read before and its bytes are not the pack, as the destination "
                                    "stores them; it still shows the same copy, which is not read again as a pack",
                                    packId.description()));
    LogWarn("{}", damaged.description());
    return fail(damaged);
  }
  LogDebug("downloading pack {}", packId.description());
  bool storedSo = false;
  auto data = fetchPackFile(packId, suffix, path, knownStoredSo, &storedSo);
  if (!data) {
    if (isS3NotFound(data.error())) return dozeError(ErrorCode::NotFound, fmt::format("{} not found in S3", path));
    return std::unexpected(data.error());
  }
  if (storedSo && suffix == "pack") {
    // Kept for the job, never as a local copy (it is not the pack): one
    // damaged object costs one read of its pack, and only that object.
    damagedHeld_.insert_or_assign(cachePath, std::make_shared<const Bytes>(*data));
    if (auto listed = listedPacks_.find(path); listed != listedPacks_.end() && !knownStoredSo) {
      LogWarn(
          "{} is stored damaged ({}); its whole objects are read from the bytes read, each checked against its "
          "own name, and later jobs read it once",
          path, listed->second.identity);
      damagedPacks_.add(path, listed->second.identity);
    }
  }
  if (matchesName(packId, suffix, *data)) {
    // Read whole from the destination: what is stored there is the pack.
    if (unproven) failedWrites_.remove(path);
    if (knownStoredSo) damagedPacks_.remove(path);
    if (writeCacheFile(cachePath, *data)) {
      if (suffix == "pack") verifiedCachePaths_.insert(cachePath);
    } else if (suffix == "pack") {
      // Without a local copy each object read from the pack would fetch it
      // whole again (a walk reads every tree of a pack in turn).
      heldPack_ = HeldPack{cachePath, std::make_shared<const Bytes>(*data)};
    }
  }
  return data;
}

Result<void> DozeImpl::putDataForPackId(std::span<const std::uint8_t> data, const PackId& packId,
                                        std::string_view suffix, StorageType storageType, bool saveToCache) {
  VOG_TRY(path, s3PathForPackId(packId, suffix, storageType));
  VOG_TRY(cachePath, cachePathForPackId(packId, suffix, storageType));
  if (!matchesName(packId, suffix, data)) {
    return dozeError(ErrorCode::General, fmt::format("{} data does not match {}", suffix, packId.description()));
  }
  auto written = targetConnection_->writeDataProvenLater(data, path, nullptr, targetConnectionDelegate_);
  if (!written) {
    // An index is written again by every repair; a pack is named by its
    // bytes, and what a failed write left under that name is not them.
    if (suffix == "pack") failedWrites_.add(path, written.error().description());
    return written;
  }
  notePossiblyUnproven(path, suffix == "pack");
  if (suffix == "pack") {
    damagedPacks_.remove(path);
    damagedHeld_.erase(cachePath);
  }
  if (saveToCache) writeCacheFile(cachePath, data);
  return {};
}

Result<void> DozeImpl::deleteDataForPackId(const PackId& packId, std::string_view suffix, StorageType storageType) {
  // What replaces it (a pack seeded from it) must be shown stored first.
  // Where writes wait for their proof, so does the delete: it is made right
  // after the proof that the next head move makes anyway, and costs the
  // backup no wait of its own; a job that ends before leaves the copy.
  if (!awaitingProof_.empty()) {
    deferredDeletes_.push_back(DeferredDelete{packId, std::string(suffix), storageType});
    return {};
  }
  VOG_TRY(path, s3PathForPackId(packId, suffix, storageType));
  VOG_TRY(cachePath, cachePathForPackId(packId, suffix, storageType));
  // The local copy goes first: if it cannot, the destination keeps the file
  // too, so the two never disagree. A folder in its place is no copy (reads
  // refuse it and fetch the file): it cannot disagree, and is left to
  // whoever put it there.
  if (auto removed = LocalCacheFile::remove(cachePath); !removed) {
    if (!LocalCacheFile::isNotARegularFileError(removed.error())) {
      LogError("failed to delete {}: {}", cachePath, removed.error().localizedDescription());
      return removed;
    }
    LogWarn("{} is a folder, not a copy of {}; leaving it in place", cachePath, packId.description());
  }
  verifiedCachePaths_.erase(cachePath);
  if (heldPack_ && heldPack_->cachePath == cachePath) heldPack_.reset();
  damagedHeld_.erase(cachePath);
  VOG_TRYV(targetConnection_->removeItemAtPath(path, targetConnectionDelegate_));
  if (suffix == "pack") {
    failedWrites_.remove(path);
    damagedPacks_.remove(path);
  }
  return {};
}

Result<Bytes> DozeImpl::indexDataForPackId(const PackId& packId) {
  return dataForPackId(packId, "index", StorageType::S3, false);
}

Result<void> DozeImpl::putIndexData(const Bytes& indexData, const PackId& packId) {
  return putDataForPackId(indexData, packId, "index", StorageType::S3, true);
}

Result<void> DozeImpl::deleteIndex(const PackId& packId) {
  return deleteDataForPackId(packId, "index", StorageType::S3);
}

Result<std::uint64_t> DozeImpl::sizeOfPackWithId(const PackId& packId, StorageType storageType) {
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  auto size = targetConnection_->sizeOfItemAtPath(path, targetConnectionDelegate_);
  if (!size && size.error().code() == ErrorCode::NotFound) {
    return dozeError(ErrorCode::NotFound, fmt::format("pack {} not found", packId.description()));
  }
  return size;
}

Result<bool> DozeImpl::isPackDownloadableWithId(const PackId& packId, StorageType storageType) {
  if (storageType == StorageType::Glacier) return false;
  if (storageType != StorageType::S3 && storageType != StorageType::S3Glacier) {
    return dozeError(ErrorCode::General, "unknown storage type");
  }
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  if (storageType == StorageType::S3) {
    return targetConnection_->fileExistsAtPath(path, nullptr, targetConnectionDelegate_);
  }
  if (downloadablePackIds_.contains(packId)) return true;
  VOG_TRY(restored, targetConnection_->isObjectRestoredAtPath(path, targetConnectionDelegate_));
  if (restored) downloadablePackIds_.insert(packId);
  return restored;
}

Result<bool> DozeImpl::restorePackWithId(const PackId& packId, std::uint64_t forDays, StorageType storageType) {
  // Asked once per process; a repeat sends nothing and answers as a first
  // request that found no copy.
  if (packIdsAlreadyPostedForRestore_.contains(packId)) {
    LogDebug("already requested {}", packId.description());
    return false;
  }
  VOG_TRY(path, s3PathForPackId(packId, "pack", storageType));
  bool alreadyRestoredOrRestoring = false;
  auto restored =
      targetConnection_->restoreObjectAtPath(path, forDays, &alreadyRestoredOrRestoring, targetConnectionDelegate_);
  if (!restored) {
    if (isS3NotFound(restored.error())) {
      return dozeError(ErrorCode::NotFound,
                       fmt::format("pack {} can't be restored because it's not found", packId.description()));
    }
    return std::unexpected(restored.error());
  }
  packIdsAlreadyPostedForRestore_.insert(packId);
  return alreadyRestoredOrRestoring;
}

Result<Bytes> DozeImpl::packDataForPackId(const PackId& packId, StorageType storageType) {
  return dataForPackId(packId, "pack", storageType, false);
}

Result<void> DozeImpl::putPackData(const Bytes& packData, const PackId& packId, StorageType storageType,
                                   bool saveToCache) {
  return putDataForPackId(packData, packId, "pack", storageType, saveToCache);
}

Result<void> DozeImpl::deletePack(const PackId& packId, StorageType storageType) {
  return deleteDataForPackId(packId, "pack", storageType);
}

void DozeImpl::notePossiblyUnproven(const std::string& path, bool recorded) {
  if (targetConnection_->awaitsProof(path)) {
    awaitingProof_.insert(path);
    showedWritesLate_ = true;
    // Until it is proven, as after a write that failed: a job that ends
    // before writes it again, and reads it from the destination.
    if (recorded) failedWrites_.add(path, "written, not yet shown stored whole by the destination");
    return;
  }
  awaitingProof_.erase(path);
  if (recorded) failedWrites_.remove(path);
}

Result<void> DozeImpl::proveWritesShownLate() {
  if (unproven_) return fail(*unproven_);
  if (awaitingProof_.empty()) return {};
  auto outcome = targetConnection_->proveWritesShownLate(targetConnectionDelegate_);
  if (!outcome) {
    unproven_ = outcome.error();
    return fail(*unproven_);
  }
  for (const std::string& path : outcome->proven) {
    awaitingProof_.erase(path);
    failedWrites_.remove(path);
  }
  std::vector<std::pair<std::string, Error>> failed = std::move(outcome->failed);
  for (const auto& [path, error] : failed) awaitingProof_.erase(path);
  // Anything the connection no longer holds was not proven either.
  for (const std::string& path : awaitingProof_) {
    failed.emplace_back(path, Error(errorDomain(), ErrorCode::General,
                                    fmt::format("the write of {} is not known to be stored whole", path)));
  }
  awaitingProof_.clear();
  if (failed.empty()) {
    for (const DeferredDelete& deferred : std::exchange(deferredDeletes_, {})) {
      VOG_TRYV(deleteDataForPackId(deferred.packId, deferred.suffix, deferred.storageType));
    }
    return {};
  }
  deferredDeletes_.clear();
  const Error& first = failed.front().second;
  unproven_ = Error(first.domain(), first.code(),
                    fmt::format("{} of the writes this backup made are not known to be stored whole: {}{}",
                                failed.size(), first.description(),
                                failed.size() > 1 ? fmt::format(" (and {} more)", failed.size() - 1) : std::string()));
  LogError("{}", unproven_->description());
  return fail(*unproven_);
}

bool DozeImpl::lastWriteOfPackFailed(const PackId& packId, StorageType storageType) {
  auto path = s3PathForPackId(packId, "pack", storageType);
  return path && failedWrites_.contains(*path);
}

Result<Bytes> DozeImpl::packDataFromBufferedInputStream(BufferedInputStream& bis, std::uint64_t limit) {
  std::uint64_t used = 0;
  auto invalid = [](std::string_view why) {
    return dozeError(ErrorCode::InvalidPackIndexEntry, fmt::format("invalid pack index entry offset -- {}", why));
  };
  for (const char* field : {"mimeType", "downloadName"}) {
    if (used + 1 > limit) return invalid(fmt::format("{} lies beyond the end of the pack", field));
    auto present = bis.readByte();
    if (!present) {
      LogError("error reading mimeType or downloadName from buffered input stream: {}",
               present.error().localizedDescription());
      return std::unexpected(present.error());
    }
    used += 1;
    if (*present == 0) continue;
    if (used + 8 > limit) return invalid(fmt::format("{} length lies beyond the end of the pack", field));
    VOG_TRY(length, IntegerIO::readUInt64(bis));
    used += 8;
    if (length > StringIO::kMaxLength || length > limit - used) {
      return invalid(fmt::format("{} length {} exceeds the {} bytes left in the pack", field, length, limit - used));
    }
    std::array<std::uint8_t, 4096> skip{};
    for (std::uint64_t left = length; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, skip.size());
      VOG_TRYV(bis.readExactly(n, skip.data()));
      left -= n;
    }
    used += length;
  }
  if (used + 8 > limit) return invalid("data length lies beyond the end of the pack");
  VOG_TRY(dataLength, IntegerIO::readUInt64(bis));
  used += 8;
  if (dataLength > limit - used) {
    return invalid(fmt::format("data length {} exceeds the {} bytes left in the pack", dataLength, limit - used));
  }
  if (dataLength == 0) return Bytes();
  Bytes data(static_cast<std::size_t>(dataLength));
  VOG_TRYV(bis.readExactly(dataLength, data.data()));
  return data;
}

namespace {
// The bytes an object record starting at `offset` may use in a pack of
// `packSize` bytes (header before it, trailer after it), or nullopt.
std::optional<std::uint64_t> recordLimit(std::uint64_t offset, std::uint64_t packSize) {
  if (offset < kPackHeader || packSize < kPackTrailer || offset > packSize - kPackTrailer) return std::nullopt;
  return packSize - kPackTrailer - offset;
}
}  // namespace

Result<Bytes> DozeImpl::cachedPackDataForPackIndexEntry(const PackIndexEntry& entry, StorageType storageType) {
  VOG_TRY(path, cachePathForPackId(entry.packId(), "pack", storageType));
  auto outside = [&] {
    return dozeError(ErrorCode::InvalidPackIndexEntry,
                     fmt::format("invalid pack index entry offset -- {} lies outside the pack", entry.description()));
  };
  if (!verifiedCachePaths_.contains(path)) {
    // First use of this copy in this job: check it whole, then read from memory.
    auto data = checkedCachedData(entry.packId(), "pack", path);
    if (!data) return dozeError(ErrorCode::NotFound, fmt::format("pack not found for {}", entry.description()));
    auto limit = recordLimit(entry.offset(), data->size());
    if (!limit) return outside();
    auto stream = DataInputStream::overView(std::span<const std::uint8_t>(*data).subspan(entry.offset()), "blob");
    BufferedInputStream bis(*stream);
    return packDataFromBufferedInputStream(bis, *limit);
  }
  auto opened = LocalCacheFile::openRegularFile(path);
  if (!opened) {
    verifiedCachePaths_.erase(path);
    if (opened.error().domain() == kUnixErrorDomain && opened.error().code() == ENOENT) {
      return dozeError(ErrorCode::NotFound, fmt::format("pack not found for {}", entry.description()));
    }
    LogError("{}", opened.error().description());
    return std::unexpected(opened.error());
  }
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return fail(kUnixErrorDomain, e, fmt::format("failed to stat {}: {}", path, std::strerror(e)));
  }
  auto limit = recordLimit(entry.offset(), static_cast<std::uint64_t>(st.st_size));
  if (!limit) return outside();
  FDInputStream fis(fd.get(), entry.offset(), static_cast<std::uint64_t>(st.st_size) - entry.offset(), path);
  BufferedInputStream bis(fis);
  return packDataFromBufferedInputStream(bis, *limit);
}

Result<Bytes> DozeImpl::dataForPackIndexEntry(const PackIndexEntry& entry, StorageType storageType) {
  VOG_TRY(path, cachePathForPackId(entry.packId(), "pack", storageType));
  std::shared_ptr<const Bytes> held = heldPackData(path);
  if (!held) {
    auto cached = cachedPackDataForPackIndexEntry(entry, storageType);
    if (cached) return cached;
    // A checked local copy says the same as the destination would: an entry
    // that does not fit it is broken, and downloading would not help.
    if (cached.error().isErrorWithDomain(errorDomain(), static_cast<std::int32_t>(ErrorCode::InvalidPackIndexEntry))) {
      return cached;
    }
    VOG_TRY(fetched, dataForPackId(entry.packId(), "pack", storageType, true));
    held = heldPackData(path);
    if (!held) held = std::make_shared<const Bytes>(std::move(fetched));
  }
  const Bytes& packData = *held;
  if (packData.empty()) {
    return dozeError(ErrorCode::General, fmt::format("packData for {} is empty!", entry.description()));
  }
  LogDebug("found data for {} (target {}, computer {})", entry.description(),
           HTTPRedaction::redactedURL(target_.endpoint().absoluteString()),
           computerUUID_);
  auto limit = recordLimit(entry.offset(), packData.size());
  if (!limit) {
    return dozeError(ErrorCode::InvalidPackIndexEntry,
                     fmt::format("invalid pack index entry offset -- {} lies outside the pack", entry.description()));
  }
  auto stream = DataInputStream::overView(std::span<const std::uint8_t>(packData).subspan(entry.offset()), "blob");
  BufferedInputStream bis(*stream);
  return packDataFromBufferedInputStream(bis, *limit);
}

}  // namespace vog
