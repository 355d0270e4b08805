/*
 * Re-reads one folder's commit chain and stores corrected trees and commits beside the old ones,
 * with the head moved as the last write to the destination. validate opens the repo, collects the
 * chain, runs each commit's tree through the recursive validatedTreeForTree, and stores each
 * commit with the key of the one stored before it as its parent. Objects found missing pass
 * through noteLost into a count and a set, which lossesHeldOver weighs before the head may move.
 * The subtree caches, the loss set and the relist flag are not reset between calls, so an instance
 * serves one validate call.
 */
#include "engine/BucketValidator.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/Committer.h"
#include "groundwork/s3/S3WriteLog.h"
#include "groundwork/shared/Log.h"
#include "repository/LocalCacheFile.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
void lost(std::string_view what, const BlobKey& key) {
  S3WriteLog::sharedS3WriteLog().didLosePath(fmt::format("{} {}", what, key.sha1()));
}
}  // namespace

BucketValidator::BucketValidator(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                 std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Bucket bucket,
                                 Committer& committer)
    : bps_(bps),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      bucket_(std::move(bucket)),
      committer_(committer),
      sleep_([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {}

// Defined here because the header only forward-declares Repo, and destroying the unique_ptr to it
// needs the full type.
BucketValidator::~BucketValidator() = default;

bool BucketValidator::targetConnectionShouldRetryOnTransientError(Error&) { return true; }

// Polls the committer once a second until it stops asking for a pause: a pause seen on three polls
// in a row sleeps three times and logs once. An error from the committer ends the wait and the
// validation. The tree walk calls this for each child node, so a pause takes hold inside a large
// tree too.
Result<void> BucketValidator::pauseIfNecessary() {
  VOG_TRY(answer, committer_.commitGeneratorPauseRequested());
  bool logged = false;
  while (answer.paused) {
    if (!logged) {
      LogInfo("backup paused");
      logged = true;
    }
    sleep_(1.0);
    VOG_TRY(next, committer_.commitGeneratorPauseRequested());
    answer = std::move(next);
  }
  return {};
}

bool BucketValidator::relistTreesOnce() {
  // A listing of the trees pack set that left a pack out would take its
  // commits and trees for lost, and the rewrite would cut them off the
  // chain: the set is listed again before an absence is believed.
  if (treesRelisted_) return false;
  treesRelisted_ = true;
  LogWarn("a commit or tree of {} is not in its trees pack set; listing the set again",
          bucket_.bucketName().value_or(""));
  repo_->treesPackSet().forgetListing();
  return true;
}

// A hit from the first lookup is taken as it is; only a miss is doubted, and only where the
// target's list is not reliable. An error from either lookup is returned and not turned into
// false, because the tree walk records false as a loss.
Result<bool> BucketValidator::blobExists(const BlobKey& key, std::string_view what) {
  VOG_TRY(exists, repo_->containsBlobForBlobKey(key));
  if (exists.exists || bucket_.target().hasReliableObjectList()) return exists.exists;
  VOG_TRY(atTarget, repo_->containsBlobForBlobKey(key, true));
  if (atTarget.exists) LogDebug("{} {} wasn't in object list but exists at target!", what, key.description());
  return atTarget.exists;
}

Result<void> BucketValidator::validate() {
  const std::string name = bucket_.bucketName().value_or("");
  LogDetail("validating all backups for {}", name);
  VOG_TRY(repo, Repo::create(bucket_, false, s3ObjectSet_, s3GlacierObjectSet_, this, nullptr));
  repo_ = std::move(repo);
  committer_.prepareRepo(*repo_);

  auto head = repo_->headBlobKey();
  if (!head) {
    if (head.error().code() == ErrorCode::NotFound) return {};
    return std::unexpected(head.error());
  }
  // A rewrite replaces only the head it rewrote.
  repo_->startFrom(HeadBase::read(*head));
  // The list comes oldest first because each stored commit needs its parent's new key. The call
  // may also set headCommitError_, which has to be checked before an empty list is taken for a
  // chain with nothing readable.
  VOG_TRY(commits, commitsToValidateWithHeadBlobKey(*head));
  if (headCommitError_) {
    // The head's own commit cannot be read: nothing of the chain can be
    // validated, and nothing tells a pack this job's listing does not show
    // yet from one damaged or lost. The backups are left as they are; the
    // backup job is the one that goes on from such a head.
    const Error& why = *headCommitError_;
    LogWarn(
        "the newest backup of {}, commit {}, cannot be read this time ({}); its backups were not validated and "
        "were left as they are",
        name, head->sha1(), why.description());
    if (why.isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) {
      committer_.listingsShownLate(bucket_, why.description());
    }
    return {};
  }

  std::optional<BlobKey> previous;
  bool storedAny = false;
  for (const auto& [commitKey, commit] : commits) {
    auto tree = repo_->treeForBlobKey(commit.treeBlobKey());
    // Only an absence can come from an incomplete listing, so a damaged tree does not use up the
    // relisting.
    if (!tree && tree.error().code() == ErrorCode::NotFound && relistTreesOnce()) {
      tree = repo_->treeForBlobKey(commit.treeBlobKey());
    }
    if (!tree) {
      // A tree damaged at rest counts as missing, as one that is gone.
      if (!Repo::isUnreadableObjectError(tree.error())) return std::unexpected(tree.error());
      LogError("missing Tree {} for bucket {}; skipping associated Commit", commit.treeBlobKey().description(), name);
      noteLost("Tree", commit.treeBlobKey());
      // previous stays as it was, so the next commit is linked to the last one stored: with A, B
      // and C and B's tree lost, C is stored with A as its parent.
      continue;
    }
    LogDetail("validating commit's tree {}", commit.treeBlobKey().description());
    auto validated = validatedTreeForTree(*tree);
    if (!validated) {
      LogError("error validating tree {}: {}", commit.treeBlobKey().description(), validated.error().description());
      return std::unexpected(validated.error());
    }
    BlobKey treeKey = commit.treeBlobKey();
    if (!(*validated == *tree)) {
      VOG_TRY(stored, repo_->putTree(*validated));
      treeKey = stored;
    }
    // Only the parent, the tree key and the flag for missing items can differ from the commit that
    // was read. The rest is carried over, creation date included, so that a rewritten backup keeps
    // its place in time.
    const Commit rewritten(commit.author(), commit.comment(), previous, treeKey, commit.location(),
                           commit.creationDate(), commit.commitFailedFiles(), validated->containsMissingItems(),
                           commit.isComplete(), commit.bucketXMLData());
    // Commits are stored before the losses are weighed below. If the head then stays, it still
    // names the old chain, and the new commits are not reached from it.
    VOG_TRY(stored, repo_->putCommit(rewritten));
    previous = stored;
    storedAny = true;
  }

  if (!storedAny) {
    // Nothing of the chain can be read: a rewrite would have no head to move
    // to, and deleting the head would give up whatever may still come back.
    committer_.folderWarning(
        bucket_, fmt::format("the list of files of every backup of folder {} cannot be read at the destination "
                             "(damaged or missing there); the backups were left as they are. The next backup reads "
                             "every file again and stores whatever the destination lacks",
                             folderWords()));
    return {};
  }
  // With nothing lost, the earlier evidence is dropped and a changed chain may take the head at
  // once, as when nodes marked missing were put back. With losses, a changed chain needs the
  // consent of lossesHeldOver; without it the run ends in success and the head is untouched.
  if (lostCount_ == 0) {
    clearLossesRecord();
  } else if (!previous->isEqualToBlobKey(*head)) {
    VOG_TRY(held, lossesHeldOver(*head));
    if (!held) return {};
  }
  if (!previous->isEqualToBlobKey(*head)) {
    LogDetail("updating head of {} from {} to validated {}", name, head->description(), previous->description());
    VOG_TRYV(repo_->setHeadBlobKey(*previous, true));
    // The warning follows the head move, so it is not sent for a rewrite that failed. It names
    // only commits that could not be read; one skipped for its lost tree is not in linkedPast_.
    if (!linkedPast_.empty()) {
      std::vector<std::string> lostCommits;
      for (const BlobKey& key : linkedPast_) lostCommits.push_back(key.sha1());
      committer_.folderWarning(
          bucket_, fmt::format("the backups of folder {} were written again without {} {}, which cannot be read at "
                               "the destination (damaged or missing there, as earlier validations found too): {} "
                               "lost, and every other backup stays as it was",
                               folderWords(), lostCommits.size() == 1 ? "commit" : "commits",
                               fmt::join(lostCommits, ", "), lostCommits.size() == 1 ? "that backup is" : "those "
                               "backups are"));
    }
  }
  LogDetail("finished validating all backups of {}", name);
  return {};
}

std::string BucketValidator::folderWords() const {
  const std::string name = bucket_.bucketName().value_or("");
  const std::string path = bucket_.localPath().value_or("");
  return path.empty() ? name : fmt::format("{} ({})", name, path);
}

// lostCount_ grows with each call while lost_ holds distinct SHA-1s, so one blob missing from two
// files counts twice and is stored once. At the bound, a SHA-1 already in the set changes nothing,
// but a new one sets the flag, since the set then no longer tells all that is gone.
void BucketValidator::noteLost(std::string_view what, const BlobKey& key) {
  lost(what, key);
  ++lostCount_;
  if (lost_.size() < ValidationLossRecord::kMaximumObjects) {
    lost_.insert(key.sha1());
  } else if (!lost_.contains(key.sha1())) {
    lostBeyondRecord_ = true;
  }
}

ValidationLossRecord BucketValidator::lossesRecord() const {
  return ValidationLossRecord(bucket_.target().targetUUID(), bucket_.computerUUID().value_or(""),
                              bucket_.bucketUUID().value_or(""));
}

void BucketValidator::clearLossesRecord() const {
  const ValidationLossRecord record = lossesRecord();
  if (auto cleared = record.clear(); !cleared) {
    LogError("failed to remove {}: {}", record.path(), cleared.error().description());
  }
}

Result<bool> BucketValidator::lossesHeldOver(const BlobKey& head) {
  // What one run finds missing may be a listing that left packs out, a
  // replica that lags or answers damaged on the way, and two runs may each
  // meet another such fault: a chain rewritten without what they found
  // would leave those backups off the head for good. The next backup
  // stores again what the files still produce; the head stays until every
  // object missing now was found missing by an earlier validation and by
  // each one since, with a backup after it. Counted, never timed.
  const ValidationLossRecord record = lossesRecord();
  const std::string name = bucket_.bucketName().value_or("");
  // The losses are recorded before anything is decided, so this run can serve as evidence for a
  // later one even when the answer is no.
  auto evidence = record.note(head.sha1(), lost_);
  if (!evidence) {
    if (LocalCacheFile::isNotARegularFileError(evidence.error())) return std::unexpected(evidence.error());
    LogError("failed to record the missing objects of {} in {}: {}", bucket_.description(), record.path(),
             evidence.error().description());
    return false;
  }
  // A set that was cut off cannot show that every missing object was found before, so this check
  // comes ahead of heldOver and rules the rewrite out whatever the record says.
  if (lostBeyondRecord_) {
    LogWarn(
        "more than {} objects of the backups of {} were found missing, more than this computer's record of them "
        "can hold; its head {} was left as it is",
        lost_.size(), name, head.description());
    return false;
  }
  if (evidence->heldOver()) {
    LogWarn(
        "the {} objects missing from the backups of {} were found missing by an earlier validation and each one "
        "since, and a backup after it could not store them again; rewriting the backups without them",
        lost_.size(), name);
    clearLossesRecord();
    return true;
  }
  LogWarn(
      "{} objects of the backups of {} were found missing ({} first now, {} not yet tried again by a backup); its "
      "head {} was left as it is: the next backup stores again what the files still hold, and a validation after "
      "it that finds the same objects missing rewrites the backups without them",
      lost_.size(), name, evidence->firstFoundNow, evidence->awaitingBackup, head.description());
  return false;
}

// Follows parent keys from the head, collecting newest first, and reverses the list at the end: C3
// with ancestors C2 and C1 comes back as C1, C2, C3. If C2 cannot be read and commitsPast names C1
// before it, the result is C1, C3, with C2 in linkedPast_. A commit without a parent ends the
// walk.
Result<std::vector<std::pair<BlobKey, Commit>>> BucketValidator::commitsToValidateWithHeadBlobKey(const BlobKey& head) {
  std::vector<std::pair<BlobKey, Commit>> newestFirst;
  std::unordered_set<std::string> seen;
  std::optional<BlobKey> key = head;
  while (key) {
    // A key met twice would keep the walk going forever. Keys named by commitsPast pass through
    // this check as well.
    if (!seen.insert(key->sha1()).second) {
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("commit chain of {} loops at {}", bucket_.bucketName().value_or(""), key->description()));
    }
    auto commit = repo_->commitForBlobKey(*key);
    if (!commit && commit.error().code() == ErrorCode::NotFound && relistTreesOnce()) {
      commit = repo_->commitForBlobKey(*key);
    }
    if (!commit) {
      // A commit damaged at rest counts as missing, as one that is gone: it
      // costs only itself where its reflog entry (or the trees packs) tell
      // what came before it.
      if (!Repo::isUnreadableObjectError(commit.error())) return std::unexpected(commit.error());
      // A head that is damaged, not absent, does not stop here and is gone past like another
      // unreadable commit. The two emptiness tests confine this case to the first key of the walk.
      if (newestFirst.empty() && linkedPast_.empty() && !Repo::isDamagedObjectError(commit.error())) {
        // The head's own commit not found: nothing tells a pack this job's
        // listing does not show yet from one lost; the backup job is the one
        // that goes on from such a head.
        headCommitError_ = commit.error();
        break;
      }
      std::vector<BlobKey> above;
      for (const auto& [walked, read] : newestFirst) above.push_back(walked);
      above.insert(above.end(), linkedPast_.begin(), linkedPast_.end());
      std::optional<Date> child;
      if (!newestFirst.empty()) child = newestFirst.back().second.creationDate();
      VOG_TRY(past, repo_->commitsPast(*key, child, above));
      LogError("Commit {} for bucket {} cannot be read; going on past it: {}", key->description(),
               bucket_.bucketName().value_or(""), commit.error().description());
      // Counted only once commitsPast has answered, so an error there returns without a loss being
      // recorded.
      noteLost("Commit", *key);
      linkedPast_.push_back(*key);
      if (past.empty()) break;
      key = past.front();
      continue;
    }
    LogDebug("validating commit {} with tree {}", key->description(), commit->treeBlobKey().description());
    // Taken before the commit is moved into the list, as the moved-from object can no longer be
    // relied on.
    std::optional<BlobKey> parent = commit->parentCommitBlobKey();
    newestFirst.emplace_back(*key, std::move(*commit));
    key = std::move(parent);
  }
  return std::vector<std::pair<BlobKey, Commit>>(std::make_move_iterator(newestFirst.rbegin()),
                                                 std::make_move_iterator(newestFirst.rend()));
}

// Works bottom up: a changed subtree is stored before its parent's node is made, because that node
// carries the subtree's key. The caller stores the returned tree, and only if it differs from t.
Result<Tree> BucketValidator::validatedTreeForTree(const Tree& t) {
  std::optional<BlobKey> xattrsKey = t.xattrsBlobKey();
  std::uint64_t xattrsSize = t.xattrsSize();
  if (xattrsKey) {
    VOG_TRY(exists, blobExists(*xattrsKey, "xattrs blob"));
    if (!exists) {
      LogError("xattrs blob {} missing for tree; skipping", xattrsKey->description());
      noteLost("Xattrs", *xattrsKey);
      // Key and size are cleared together, so the new tree does not claim a size for attributes it
      // no longer has.
      xattrsKey.reset();
      xattrsSize = 0;
    }
  }
  std::optional<BlobKey> aclKey = t.aclBlobKey();
  if (aclKey) {
    VOG_TRY(exists, blobExists(*aclKey, "acl blob"));
    if (!exists) {
      LogError("acl blob {} missing for tree; skipping", aclKey->description());
      noteLost("ACL", *aclKey);
      aclKey.reset();
    }
  }
  MutableTree out(t.xattrsAreCompressed(), xattrsKey, xattrsSize, t.aclIsCompressed(), aclKey, t.uid(), t.gid(),
                  t.mode(), t.mtime_sec(), t.mtime_nsec(), t.flags(), t.finderFlags(), t.extendedFinderFlags(),
                  t.st_dev(), t.st_ino(), t.st_nlink(), t.st_rdev(), t.ctime_sec(), t.ctime_nsec(), t.createTime_sec(),
                  t.createTime_nsec(), t.st_blocks(), t.st_blksize(), {});

  for (const auto& [name, node] : t.nodes()) {
    VOG_TRYV(pauseIfNecessary());
    LogTrace("validating node {}", name);
    std::optional<Node> result;  // none: the node is missing
    if (node.isTree()) {
      const BlobKey& treeKey = node.treeBlobKey();
      // A readable subtree is walked once a run, however many commits share it. The set holds keys
      // that need no more work, and the map leads from an old key to its replacement: if T1 became
      // T2, a later commit naming T1 gets the node for T2 without another read.
      if (validatedTreeSHA1s_.contains(treeKey.sha1())) {
        result = node;
      } else if (auto known = replacedSubtreeNodes_.find(treeKey.sha1()); known != replacedSubtreeNodes_.end()) {
        // Changed earlier in this run (a subtree shared by several commits).
        result = known->second;
      } else {
        auto subtree = repo_->treeForBlobKey(treeKey);
        if (!subtree && subtree.error().code() == ErrorCode::NotFound && relistTreesOnce()) {
          subtree = repo_->treeForBlobKey(treeKey);
        }
        if (subtree) {
          LogDebug("validating tree {} {}", name, treeKey.description());
          VOG_TRY(validated, validatedTreeForTree(*subtree));
          if (validated == *subtree) {
            result = node;
          } else {
            VOG_TRY(stored, repo_->putTree(validated));
            result = MutableNode(stored, validated.containsMissingItems(), validated.aggregateUncompressedDataSize());
            replacedSubtreeNodes_.insert_or_assign(treeKey.sha1(), *result);
          }
          // For a replaced subtree this records the new key; the old one is found through
          // replacedSubtreeNodes_.
          validatedTreeSHA1s_.insert(result->treeBlobKey().sha1());
        } else if (Repo::isUnreadableObjectError(subtree.error())) {
          LogError("tree blob {} missing for node {}", treeKey.description(), name);
          noteLost("Tree", treeKey);
        } else {
          return std::unexpected(subtree.error());
        }
      }
    } else {
      std::optional<BlobKey> nodeXattrs = node.xattrsBlobKey();
      std::uint64_t nodeXattrsSize = node.xattrsSize();
      if (nodeXattrs) {
        VOG_TRY(exists, blobExists(*nodeXattrs, "xattrs blob"));
        if (!exists) {
          LogError("xattrs blob {} missing for node; skipping", nodeXattrs->description());
          noteLost("Xattrs", *nodeXattrs);
          nodeXattrs.reset();
          nodeXattrsSize = 0;
        }
      }
      std::optional<BlobKey> nodeACL = node.aclBlobKey();
      if (nodeACL) {
        VOG_TRY(exists, blobExists(*nodeACL, "acl blob"));
        if (!exists) {
          LogError("acl blob {} missing for node; skipping", nodeACL->description());
          noteLost("ACL", *nodeACL);
          nodeACL.reset();
        }
      }
      bool dataLost = false;
      // The loop goes on after the first absent blob so that each one is recorded; lossesHeldOver
      // can judge only the objects it was told of.
      for (const BlobKey& key : node.dataBlobKeys()) {
        VOG_TRY(exists, blobExists(key, "data blob"));
        if (!exists) {
          LogError("missing data blob {} for node {}", key.description(), name);
          noteLost("Data blob", key);
          dataLost = true;
        }
      }
      // Lost data leaves result empty, which sends the file to the missing children below. Lost
      // xattrs or ACL only leave their keys empty in the rebuilt node.
      if (!dataLost) {
        result = MutableNode(node.dataBlobKeys(), node.uncompressedDataSize(), nodeXattrs, nodeXattrsSize, nodeACL,
                             node.uid(), node.gid(), node.mode(), node.mtime_sec(), node.mtime_nsec(), node.flags(),
                             node.st_dev(), node.st_ino(), node.st_nlink(), node.st_rdev(), node.ctime_sec(),
                             node.ctime_nsec(), node.st_blocks(), node.st_blksize(), node.finderFlags(),
                             node.extendedFinderFlags(), node.finderFileType(), node.finderFileCreator(),
                             node.createTime_sec(), node.createTime_nsec(), node.isFileExtensionHidden());
      }
    }
    if (!result || !(*result == node)) LogDebug("validated node is NOT equal to existing node");
    if (!result) {
      LogDetail("marking node {} as missing", name);
      // The original node goes in with its blob keys, so that missingNodeIsBack can look for the
      // same objects in a later run.
      out.setMissingChildNode(node, name);
    } else {
      out.setChildNode(*result, name);
    }
  }

  for (const auto& [name, node] : t.missingNodes()) {
    // A name that is a child again belongs to the child.
    if (out.containsNodeNamed(name)) continue;
    VOG_TRY(back, missingNodeIsBack(node));
    if (back) {
      out.setChildNode(node, name);
    } else {
      out.setMissingChildNode(node, name);
    }
  }

  if (!(static_cast<const Tree&>(out) == t)) LogDebug("validated tree is NOT equal to existing tree");
  return static_cast<Tree>(out);
}

// A miss here does not go to noteLost: the node was marked by an earlier run, so it is no new loss
// and does not hold the head back. A file needs all its blobs, xattrs and ACL included, which is
// stricter than for a present child, where those two are dropped. For a tree, only its own object
// is read.
Result<bool> BucketValidator::missingNodeIsBack(const Node& node) {
  if (node.isTree()) {
    auto tree = repo_->treeForBlobKey(node.treeBlobKey());
    if (tree) {
      LogInfo("missing tree actually exists at the target; recovering it");
      return true;
    }
    if (Repo::isUnreadableObjectError(tree.error())) return false;
    return std::unexpected(tree.error());
  }
  if (node.xattrsBlobKey()) {
    VOG_TRY(exists, blobExists(*node.xattrsBlobKey(), "missing xattrs blob"));
    if (!exists) return false;
  }
  if (node.aclBlobKey()) {
    VOG_TRY(exists, blobExists(*node.aclBlobKey(), "missing acl blob"));
    if (!exists) return false;
  }
  for (const BlobKey& key : node.dataBlobKeys()) {
    VOG_TRY(exists, blobExists(key, "missing data blob"));
    if (!exists) return false;
  }
  LogInfo("all blobs for node previously marked missing actually exist at the target; recovering it");
  return true;
}

}  // namespace vog
