#include "engine/ObjectCleaner.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "destinations/TargetConnection.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/DamagedPackRecord.h"
#include "repository/PackSet.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"
#include "repository/Tree.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

std::string folderName(const Bucket& bucket) {
  return fmt::format("\"{}\" ({})", bucket.bucketName().value_or(""), bucket.bucketUUID().value_or(""));
}

// The error with the folder named in front of its text. Domain, code and
// user information stay, so a stop request (-7) and a transient failure are
// still recognised by whoever gets it.
Error namingFolder(const Bucket& bucket, const Error& error) {
  if (isStopRequest(error)) return error;
  Error named(error.domain(), error.code(),
              fmt::format("folder {}: {}; no unreferenced objects removed", folderName(bucket), error.description()));
  for (const auto& [key, value] : error.userInfo()) named = named.withUserInfo(key, value);
  return named;
}

// What a walk passes over: an object damaged at the destination always (it
// is lost, and what only it names is needed by no backup that reads), and
// any object that cannot be read in a walk of the recent reflog.
bool passedOver(const Error& error, bool passOverMissing) {
  return Repo::isDamagedObjectError(error) || (passOverMissing && Repo::isUnreadableObjectError(error));
}

}  // namespace

ObjectCleaner::ObjectCleaner(BackupParamSet bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                             std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, CommitterDelegate& committerDelegate,
                             TargetConnectionDelegate* targetConnectionDelegate)
    : bps_(std::move(bps)),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      committerDelegate_(committerDelegate),
      targetConnectionDelegate_(targetConnectionDelegate) {}

ObjectCleaner::~ObjectCleaner() = default;

Result<void> ObjectCleaner::removeUnreferencedObjects() {
  const std::string computerUUID = bps_.computerUUID().value_or("");
  auto loaded = Bucket::bucketsWithTarget(bps_.target(), computerUUID, false, targetConnectionDelegate_);
  if (!loaded) return fail(namingUnreadableFolder(loaded.error()));
  Bucket::BucketList& list = *loaded;
  // A folder whose configuration could not be read still has commits at the
  // destination; without its marks the sweep would delete its data.
  if (!list.isComplete()) {
    std::vector<std::string> names;
    for (const auto& skipped : list.skippedBuckets) {
      names.push_back(fmt::format("{} ({})", skipped.bucketUUID, skipped.error.description()));
    }
    const std::string text = fmt::format("folder configuration{} {} could not be read; no unreferenced objects removed",
                                         names.size() == 1 ? "" : "s", fmt::join(names, ", "));
    LogError("{}", text);
    return fail(errorDomain(), kErrorIncompleteFolderList, text);
  }
  // Every head's chain first, whole or the job fails; only then what the
  // recent reflog entries reach, which may have lost commits and trees.
  for (const bool recentHistory : {false, true}) {
    for (const Bucket& bucket : list.buckets) {
      if (auto marked = markBucket(bucket, recentHistory); !marked) {
        const Error error = namingFolder(bucket, marked.error());
        if (!isStopRequest(error)) LogError("{}", error.description());
        return fail(error);
      }
    }
  }
  LogInfo("marked {} referenced objects of {} folders", neededSHA1s_.size(), list.buckets.size());
  if (s3ObjectSet_)
    VOG_TRYV(s3ObjectSet_->deleteS3ObjectsWithSHA1sNotInSHA1Set(neededSHA1s_, targetConnectionDelegate_));
  if (s3GlacierObjectSet_) {
    VOG_TRYV(s3GlacierObjectSet_->deleteS3ObjectsWithSHA1sNotInSHA1Set(neededSHA1s_, targetConnectionDelegate_));
  }
  // Only where this computer found packs stored damaged is a folder's
  // pack sets listed again for them.
  if (DamagedPackRecord(bps_.target(), computerUUID).empty()) return {};
  for (const Bucket& bucket : list.buckets) VOG_TRYV(removeDamagedPacks(bucket));
  return {};
}

Result<void> ObjectCleaner::removeDamagedPacks(const Bucket& bucket) {
  auto removed = [&]() -> Result<std::size_t> {
    VOG_TRY(repo, Repo::create(bucket, false, s3ObjectSet_, s3GlacierObjectSet_, targetConnectionDelegate_, nullptr));
    if (repoPreparer_) repoPreparer_(*repo);
    const auto needed = [this](std::string_view sha1) { return neededSHA1s_.contains(sha1); };
    VOG_TRY(trees, repo->treesPackSet().removeDamagedPacks(needed));
    VOG_TRY(blobs, repo->blobsPackSet().removeDamagedPacks(needed));
    return trees + blobs;
  }();
  if (!removed) {
    if (isStopRequest(removed.error())) return fail(removed.error());
    // The packs stay, as found; what was swept stays swept.
    LogError("folder {}: packs stored damaged were left in place: {}", folderName(bucket),
             removed.error().description());
    return {};
  }
  if (*removed > 0) LogInfo("folder {}: removed {} packs stored damaged", folderName(bucket), *removed);
  return {};
}

Error ObjectCleaner::namingUnreadableFolder(const Error& error) {
  // The folder list fails as a whole; look for the configuration that does
  // not load, so that the error names it. Only on this failure path.
  if (isStopRequest(error)) return error;
  const Target& target = bps_.target();
  const std::string computerUUID = bps_.computerUUID().value_or("");
  auto password = AppKeychain::shared().encryptionPasswordForS3BucketName(
      Bucket::encryptionPasswordNameForTarget(target), computerUUID);
  auto connection = target.newConnection();
  auto uuids = Bucket::bucketUUIDsWithTarget(target, computerUUID, targetConnectionDelegate_);
  std::string which;
  if (password && connection && uuids) {
    for (const std::string& uuid : *uuids) {
      if (!Bucket::bucketWithTarget(target, **connection, computerUUID, uuid, *password, false,
                                    targetConnectionDelegate_)) {
        which = fmt::format("folder configuration {}", uuid);
        break;
      }
    }
  }
  if (which.empty()) which = fmt::format("the folder configurations of computer {}", computerUUID);
  Error named(error.domain(), error.code(),
              fmt::format("{} could not be read: {}; no unreferenced objects removed", which, error.description()));
  for (const auto& [key, value] : error.userInfo()) named = named.withUserInfo(key, value);
  LogError("{}", named.description());
  return named;
}

Result<void> ObjectCleaner::markBucket(const Bucket& bucket, bool recentHistory) {
  VOG_TRY(repo, Repo::create(bucket, false, s3ObjectSet_, s3GlacierObjectSet_, targetConnectionDelegate_, nullptr));
  if (repoPreparer_) repoPreparer_(*repo);
  if (recentHistory) return markRecentHistory(*repo);
  auto head = repo->headBlobKey();
  if (!head) {
    if (!head.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) return fail(head.error());
    // Nothing backed up yet, or a head there all along that one answer
    // missed (a replica that lags, a 404 on the way), in a job whose reflog
    // listing may leave entries out as well: every commit the folder's
    // trees packs hold is kept, with what it reaches. A folder never backed
    // up has none.
    VOG_TRY(packed, repo->packedCommits());
    for (const Repo::PackedCommit& commit : packed) {
      VOG_TRY(key, BlobKey::createWithSHA1(commit.sha1, StorageType::S3, true, false));
      VOG_TRYV(pendHeadCommitBlobKey(key, *repo, true));
    }
    return {};
  }
  return pendHeadCommitBlobKey(*head, *repo);
}

Result<void> ObjectCleaner::markRecentHistory(Repo& repo) {
  // A head moved in error (on a listing that left a pack out, say) can be
  // put back while what its old chain needs is still there: what the
  // recent reflog entries name is kept, chains and all. Those chains may
  // have lost commits and trees (a rewrite by the validation left them out
  // for that): what is not at the destination is passed over, and every
  // tree marked here is walked whole, so that nothing it reaches goes
  // unmarked. What cannot be read for another cause ends the job.
  VOG_TRY(named, repo.recentReflogCommitBlobKeys(repo.clock().currentDate()));
  for (const BlobKey& key : named) VOG_TRYV(pendHeadCommitBlobKey(key, repo, true));
  return {};
}

Result<void> ObjectCleaner::pendHeadCommitBlobKey(const BlobKey& headBlobKey, Repo& repo, bool passOverMissing) {
  const std::string status = fmt::format("Removing unreferenced objects at {}", bps_.target().endpointDisplayName());
  const std::string folder = repo.bucket().bucketUUID().value_or("");
  // Lines to mark, each from a commit down (with the date of the commit
  // whose parent it is, where one was read).
  std::vector<std::pair<BlobKey, std::optional<Date>>> lines{{headBlobKey, std::nullopt}};
  std::vector<BlobKey> above;
  while (!lines.empty()) {
    auto [start, child] = std::move(lines.back());
    lines.pop_back();
    std::optional<BlobKey> key = std::move(start);
    while (key) {
      // A commit marked before had its whole ancestry marked with it
      // (marking either reaches the end of a chain, or a commit passed
      // over, or fails the job); this also ends a chain that comes back to
      // itself.
      if (!neededSHA1s_.insert(key->sha1Bytes())) break;
      auto commit = repo.commitForBlobKey(*key);
      if (!commit) {
        if (!passedOver(commit.error(), passOverMissing)) {
          // Not found may be a listing that shows it late: what only it
          // names is not known, so nothing may go.
          const std::string advice =
              Repo::isUnreadableObjectError(commit.error())
                  ? " (not at the destination, or not shown there yet; once validations have found it missing "
                    "before and after a backup, the backups are written again without it)"
                  : "";
          return fail(commit.error().domain(), commit.error().code(),
                      fmt::format("commit {} cannot be read: {}{}", key->sha1(), commit.error().description(), advice));
        }
        LogWarn("commit {} of {} cannot be read ({}); passing over it", key->sha1(), folder,
                commit.error().description());
        // What came before it is kept: every line its reflog entries or the
        // trees packs name.
        VOG_TRY(past, repo.commitsPast(*key, child, above));
        above.push_back(*key);
        for (const BlobKey& before : past) lines.emplace_back(before, child);
        break;
      }
      VOG_TRYV(addSHA1sFromCommit(*commit, repo, passOverMissing));
      VOG_TRYV(committerDelegate_.committerStatusMessageDidChange(status));
      above.push_back(*key);
      child = commit->creationDate();
      key = commit->parentCommitBlobKey();
    }
  }
  return {};
}

Result<void> ObjectCleaner::addSHA1sFromCommit(const Commit& commit, Repo& repo, bool passOverMissing) {
  return addSHA1sFromTreeBlobKey(commit.treeBlobKey(), repo, passOverMissing);
}

Result<void> ObjectCleaner::addSHA1sFromTreeBlobKey(const BlobKey& treeBlobKey, Repo& repo, bool passOverMissing) {
  // Depth-first with an explicit stack, so that deep folder trees cannot
  // exhaust the thread's stack. A tree is marked when it is taken up: a
  // subtree that several commits, folders or siblings share is read once.
  // (A failure ends the job, and a tree that is not there, when passed
  // over, leaves the rest of the stack to be walked: a tree marked before
  // its children are never leaves a gap that a sweep could act on.)
  std::vector<BlobKey> pending{treeBlobKey};
  while (!pending.empty()) {
    const BlobKey key = std::move(pending.back());
    pending.pop_back();
    if (!neededSHA1s_.insert(key.sha1Bytes())) continue;
    auto loaded = repo.treeForBlobKey(key);
    ++treeLoadCount_;
    if (!loaded && passedOver(loaded.error(), passOverMissing)) {
      LogWarn("tree {} of {} cannot be read ({}); passing over it", key.sha1(),
              repo.bucket().bucketUUID().value_or(""), loaded.error().description());
      continue;
    }
    if (!loaded) {
      return fail(loaded.error().domain(), loaded.error().code(),
                  fmt::format("tree {} cannot be read: {}", key.sha1(), loaded.error().description()));
    }
    const Tree& tree = *loaded;
    addBlobKey(tree.xattrsBlobKey());
    addBlobKey(tree.aclBlobKey());
    // Missing child nodes are not walked: their data is already lost, and
    // what only they refer to goes with the sweep.
    for (const auto& [name, node] : tree.nodes()) {
      if (node.isTree()) {
        if (node.dataBlobKeys().size() != 1) {
          return fail(errorDomain(), ErrorCode::General,
                      fmt::format("unexpected tree {} node {} has {} dataBlobKeys (expected 1)", key.description(),
                                  name, node.dataBlobKeys().size()));
        }
        pending.push_back(node.dataBlobKeys().front());
      } else {
        for (const BlobKey& dataKey : node.dataBlobKeys()) neededSHA1s_.insert(dataKey.sha1Bytes());
      }
      addBlobKey(node.xattrsBlobKey());
      addBlobKey(node.aclBlobKey());
    }
  }
  return {};
}

void ObjectCleaner::addBlobKey(const std::optional<BlobKey>& blobKey) {
  if (blobKey) neededSHA1s_.insert(blobKey->sha1Bytes());
}

}  // namespace vog
