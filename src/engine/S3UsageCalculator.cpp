#include "engine/S3UsageCalculator.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
constexpr double kBytesPerGB = 1'000'000'000.0;

bool isNotFound(const Error& error) {
  return error.code() == ErrorCode::NotFound || error.code() == S3UsageCalculator::kErrorMissingObject;
}
}  // namespace

S3UsageCalculator::S3UsageCalculator(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                     std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, std::uint64_t s3PacksSize,
                                     std::uint64_t s3GlacierPacksSize,
                                     TargetConnectionDelegate* targetConnectionDelegate)
    : bps_(bps),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      s3PacksSize_(s3PacksSize),
      s3GlacierPacksSize_(s3GlacierPacksSize),
      targetConnectionDelegate_(targetConnectionDelegate) {
  // Outside AWS the "price" is gigabytes of the standard area, and the
  // Glacier area costs nothing.
  if (auto region = AWSRegion::regionWithS3Endpoint(bps_.target().endpoint().absoluteString())) {
    s3DollarsPerGB_ = region->s3StorageDollarsPerGBMonthStandard();
    s3GlacierDollarsPerGB_ = region->glacierStorageDollarsPerGBMonth();
  }
}

S3UsageCalculator::~S3UsageCalculator() = default;

double S3UsageCalculator::committedDollars() const {
  return static_cast<double>(committedS3Size()) * s3DollarsPerGB_ / kBytesPerGB +
         static_cast<double>(committedS3GlacierSize()) * s3GlacierDollarsPerGB_ / kBytesPerGB;
}

double S3UsageCalculator::committedAndPendingDollars() const {
  return static_cast<double>(committedS3Size() + pendingS3ObjectsSize_) * s3DollarsPerGB_ / kBytesPerGB +
         static_cast<double>(committedS3GlacierSize() + pendingS3GlacierObjectsSize_) * s3GlacierDollarsPerGB_ /
             kBytesPerGB;
}

void S3UsageCalculator::commitPendingSHA1s() {
  s3SHA1s_.merge(pendingS3SHA1s_);
  s3GlacierSHA1s_.merge(pendingS3GlacierSHA1s_);
  s3ObjectsSize_ += pendingS3ObjectsSize_;
  s3GlacierObjectsSize_ += pendingS3GlacierObjectsSize_;
  clearPending();
}

void S3UsageCalculator::clearPending() {
  pendingS3SHA1s_.clear();
  pendingS3GlacierSHA1s_.clear();
  pendingS3ObjectsSize_ = 0;
  pendingS3GlacierObjectsSize_ = 0;
}

Error S3UsageCalculator::missing(std::string_view kind, const std::string& description) const {
  return Error(errorDomain(), kErrorMissingObject, description).withUserInfo(kMissingKindKey, std::string(kind));
}

std::uint64_t S3UsageCalculator::standaloneSize(const std::string& sha1) const {
  if (!s3ObjectSet_) return 0;
  return s3ObjectSet_->containsSHA1(sha1).value_or(0);
}

Result<Repo*> S3UsageCalculator::repoForBucket(const Bucket& bucket) {
  const std::string uuid = bucket.bucketUUID().value_or("");
  auto found = reposByBucketUUID_.find(uuid);
  if (found != reposByBucketUUID_.end()) return found->second.get();
  VOG_TRY(repo, Repo::create(bucket, false, s3ObjectSet_, s3GlacierObjectSet_, targetConnectionDelegate_, nullptr));
  if (prepareRepo_) prepareRepo_(*repo);
  Repo* raw = repo.get();
  reposByBucketUUID_.emplace(uuid, std::move(repo));
  return raw;
}

Result<void> S3UsageCalculator::pendSHA1sFromCommitBlobKey(const BlobKey& commitBlobKey, const Bucket& bucket) {
  VOG_TRY(repo, repoForBucket(bucket));
  auto commit = repo->commitForBlobKey(commitBlobKey);
  if (!commit && Repo::isDamagedObjectError(commit.error())) {
    // Lost alone: nothing below it can be read, and no backup that reads
    // needs what only it names.
    LogWarn("commit {} of {} is damaged at the destination; counting nothing of it: {}", commitBlobKey.description(),
            bucket.description(), commit.error().description());
    return {};
  }
  if (!commit) {
    if (Repo::isUnreadableObjectError(commit.error())) {
      return std::unexpected(
          missing("commit", fmt::format("Commit {} in bucket {} cannot be read: {}", commitBlobKey.description(),
                                        bucket.description(), commit.error().description())));
    }
    return std::unexpected(commit.error());
  }
  LogDebug("pending commit {} of bucket {}: {}", commitBlobKey.description(), bucket.description(),
           commit->description());
  // Commits and trees live in the trees pack set, already paid for through
  // the pack sizes; one stored alone (older layouts) counts its listed size.
  s3ObjectsSize_ += standaloneSize(commitBlobKey.sha1());
  return pendTreeBlobKey(commit->treeBlobKey(), *repo);
}

Result<void> S3UsageCalculator::pendTreeBlobKey(const BlobKey& treeBlobKey, Repo& repo) {
  const std::string sha1 = treeBlobKey.sha1();
  // A tree already counted, in this commit or an earlier kept one, has had
  // everything below it counted: each distinct tree is walked once.
  if (s3SHA1s_.contains(sha1) || pendingS3SHA1s_.contains(sha1)) return {};
  auto tree = repo.treeForBlobKey(treeBlobKey);
  if (!tree && Repo::isDamagedObjectError(tree.error())) {
    LogWarn("tree {} of {} is damaged at the destination; counting nothing below it: {}", treeBlobKey.description(),
            repo.bucket().bucketUUID().value_or(""), tree.error().description());
    pendingS3SHA1s_.insert(sha1);
    return {};
  }
  if (!tree) {
    if (Repo::isUnreadableObjectError(tree.error())) {
      return std::unexpected(
          missing("tree", fmt::format("Tree {} in bucket {} cannot be read: {}", treeBlobKey.description(),
                                      repo.bucket().bucketUUID().value_or(""), tree.error().description())));
    }
    return std::unexpected(tree.error());
  }
  pendingS3ObjectsSize_ += standaloneSize(sha1);
  pendingS3SHA1s_.insert(sha1);

  VOG_TRYV(pendBlobKey(tree->xattrsBlobKey(), repo));
  VOG_TRYV(pendBlobKey(tree->aclBlobKey(), repo));
  for (const auto& [name, node] : tree->nodes()) {
    if (node.isTree()) {
      if (node.dataBlobKeys().size() != 1) {
        return fail(Repo::commitTrimmerErrorDomain(), ErrorCode::General,
                    fmt::format("unexpected tree {} node {} has {} dataBlobKeys (expected 1)",
                                treeBlobKey.description(), name, node.dataBlobKeys().size()));
      }
      VOG_TRYV(pendTreeBlobKey(node.treeBlobKey(), repo));
    } else {
      for (const BlobKey& key : node.dataBlobKeys()) VOG_TRYV(pendBlobKey(key, repo));
      VOG_TRYV(pendBlobKey(node.xattrsBlobKey(), repo));
      VOG_TRYV(pendBlobKey(node.aclBlobKey(), repo));
    }
  }
  // Nodes recorded as missing may come back (validation puts them back when
  // their objects reappear), so whatever of them still exists is kept. Only
  // an object that is really not there is passed over; any other failure
  // ends the count, because skipping an unread object would let it be
  // deleted while a kept commit still names it.
  for (const auto& [name, node] : tree->missingNodes()) {
    if (node.isTree()) {
      if (node.dataBlobKeys().size() != 1) continue;
      if (auto pended = pendTreeBlobKey(node.treeBlobKey(), repo); !pended) {
        if (!isNotFound(pended.error())) return pended;
        LogError("error trying to pending blobs from missing-tree '{}'", name);
      }
      continue;
    }
    for (const BlobKey& key : node.dataBlobKeys()) {
      if (auto pended = pendBlobKey(key, repo); !pended) {
        if (!isNotFound(pended.error())) return pended;
        LogError("error trying to pend blob {} from missing-node '{}'", key.description(), name);
      }
    }
    if (auto pended = pendBlobKey(node.xattrsBlobKey(), repo); !pended) {
      if (!isNotFound(pended.error())) return pended;
      LogError("error trying to pend xattrs blob {} from missing-node '{}'", node.xattrsBlobKey()->description(), name);
    }
    if (auto pended = pendBlobKey(node.aclBlobKey(), repo); !pended) {
      if (!isNotFound(pended.error())) return pended;
      LogError("error trying to pend acl blob {} from missing-node '{}'", node.aclBlobKey()->description(), name);
    }
  }
  return {};
}

Result<void> S3UsageCalculator::pendBlobKey(const std::optional<BlobKey>& blobKey, Repo& repo) {
  if (!blobKey) return {};
  const bool standard = repo.bucket().storageType() == StorageType::S3;
  if (!standard && blobKey->storageType() == StorageType::Glacier) return {};
  auto& committed = standard ? s3SHA1s_ : s3GlacierSHA1s_;
  auto& pending = standard ? pendingS3SHA1s_ : pendingS3GlacierSHA1s_;
  auto& pendingSize = standard ? pendingS3ObjectsSize_ : pendingS3GlacierObjectsSize_;
  const TargetObjectSet* list = standard ? s3ObjectSet_.get() : s3GlacierObjectSet_.get();

  std::string sha1 = blobKey->sha1();
  if (committed.contains(sha1)) return {};
  VOG_TRY(presence, repo.containsBlobForBlobKey(*blobKey));
  if (!presence.exists) {
    // Costs nothing, and takes no backup out of the history: what is lost
    // is the validation's to mark, on its evidence.
    LogWarn("blob {} in bucket {} is missing; counted at no cost", blobKey->description(),
            repo.bucket().bucketUUID().value_or(""));
    return {};
  }
  if (pending.contains(sha1)) return {};
  // A blob inside a pack is paid for through the pack sizes.
  if (list) pendingSize += list->containsSHA1(sha1).value_or(0);
  pending.insert(std::move(sha1));
  return {};
}

}  // namespace vog
