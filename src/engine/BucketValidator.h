// BucketValidator checks one folder's stored backups: it walks every commit
// of the head chain, oldest first, and checks that every tree and blob each
// commit needs still exists at the destination (object lists first, the
// destination itself only where its list is not reliable). A file or subtree
// whose data is gone moves to its tree's missing child nodes, one marked
// missing earlier whose objects exist again is put back, and a lost xattrs or
// ACL blob is dropped from its node. Changed trees and the commits from the
// first changed one onwards are stored again and the head is moved, as a
// rewrite, only where every object found missing was found missing by an
// earlier validation too, with a backup between them that could not store
// it again (ValidationLossRecord; the backup stores again what it can at
// once). It deletes nothing, and fails on no object that cannot be read (a
// commit or tree damaged or missing counts as missing). A commit that cannot
// be read costs only itself: the chain goes on past it with the commit its
// reflog (or the trees packs) names before it, so that a rewrite keeps every
// older backup. A head whose own commit is not found (it may be shown
// late) leaves the folder as it is. One folder, one run, one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/BackupParamSet.h"
#include "engine/ValidationLossRecord.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/Node.h"
#include "repository/Tree.h"

namespace vog {

class Committer;
class Repo;
class TargetObjectSet;

class BucketValidator : public TargetConnectionDelegate {
 public:
  static constexpr std::string_view errorDomain() { return "BucketValidatorErrorDomain"; }

  BucketValidator(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Bucket bucket, Committer& committer);
  ~BucketValidator() override;
  BucketValidator(const BucketValidator&) = delete;
  BucketValidator& operator=(const BucketValidator&) = delete;

  [[nodiscard]] Result<void> validate();

  // A transient destination error is always retried.
  bool targetConnectionShouldRetryOnTransientError(Error& error) override;

  // The sleeper of pause waits (tests).
  void setSleepForTesting(std::function<void(double)> sleep) { sleep_ = std::move(sleep); }

 private:
  // The chain, oldest first, read past every commit that cannot be read
  // (linkedPast_), as Repo::commitsPast tells; empty where the head's own
  // commit is not found (headCommitError_ says why).
  [[nodiscard]] Result<std::vector<std::pair<BlobKey, Commit>>> commitsToValidateWithHeadBlobKey(const BlobKey& head);
  // "name (path)" of the folder, as the owner is told.
  std::string folderWords() const;
  [[nodiscard]] Result<Tree> validatedTreeForTree(const Tree& tree);
  // The record of what validations found missing from the chain.
  ValidationLossRecord lossesRecord() const;
  void clearLossesRecord() const;
  // Logs and counts an object of the chain found missing.
  void noteLost(std::string_view what, const BlobKey& key);
  // Whether the chain of `head` may be rewritten without what this run
  // found missing: only where every object of it was found missing by an
  // earlier validation and each one since, with a backup after it
  // (recorded in the cache).
  [[nodiscard]] Result<bool> lossesHeldOver(const BlobKey& head);
  [[nodiscard]] Result<bool> blobExists(const BlobKey& key, std::string_view what);
  [[nodiscard]] Result<bool> missingNodeIsBack(const Node& node);
  [[nodiscard]] Result<void> pauseIfNecessary();
  // Lists the trees pack set again, once a run: true when it did.
  bool relistTreesOnce();

  BackupParamSet bps_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  Bucket bucket_;
  Committer& committer_;
  std::unique_ptr<Repo> repo_;
  std::unordered_set<std::string> validatedTreeSHA1s_;
  // Subtrees that validation changed: old tree SHA-1 to the node replacing it.
  std::unordered_map<std::string, Node> replacedSubtreeNodes_;
  std::function<void(double)> sleep_;
  bool treesRelisted_ = false;
  std::optional<Error> headCommitError_;
  // The commits of the chain that cannot be read and were gone past.
  std::vector<BlobKey> linkedPast_;
  std::size_t lostCount_ = 0;
  // The SHA-1s of the objects found missing (at most the record's bound),
  // and whether more were.
  std::set<std::string> lost_;
  bool lostBeyondRecord_ = false;
};

}  // namespace vog
