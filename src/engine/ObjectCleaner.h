// ObjectCleaner removes from a destination every standalone object that no
// commit of the computer references any more (chunks of a backup that never
// reached a commit, objects a chain rewrite left behind). Mark and sweep:
// it marks the SHA-1 of every commit, tree and blob reachable from the head
// of every folder, and from the commits that its recent reflog entries name
// (Repo::recentReflogCommitBlobKeys), then has the object lists delete every
// listed object that is not marked. Nothing is rewritten, and the only
// packs removed are those this computer found stored damaged, on the
// destination's own digest of them, whose every object that is marked is
// held whole by another pack (PackSet::removeDamagedPacks): what any
// reader takes from a folder's packs stays the same.
//
// Deletion only ever runs on a complete picture: a folder configuration that
// was skipped, a commit or tree of a head's chain that is not found (it may
// be shown late), a transient failure or a refused status message ends the
// job before the sweep, with an error naming the folder. A commit or tree
// whose bytes are damaged at the destination is lost alone: nothing below it
// can be read to be marked (no readable backup needs it), and a chain goes
// on past such a commit with every line its reflog or trees packs name
// before it (Repo::commitsPast).
// The chains the reflog names are marked after every head's: what of them
// cannot be read is passed over the same way (a validation rewrite leaves
// such commits out of a chain), any other failure ends the job. The job's
// thread only; no locks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/SHA1Set.h"

namespace vog {

class Bucket;
class Commit;
class Repo;
class TargetObjectSet;

class ObjectCleaner {
 public:
  static constexpr std::string_view errorDomain() { return "ObjectCleanerErrorDomain"; }
  // A folder configuration was skipped: the set of folders is incomplete.
  static constexpr std::int64_t kErrorIncompleteFolderList = -1;

  // The object lists are shared with the job; the Glacier one may be absent.
  // Both delegates must outlive the cleaner.
  ObjectCleaner(BackupParamSet bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, CommitterDelegate& committerDelegate,
                TargetConnectionDelegate* targetConnectionDelegate);
  ~ObjectCleaner();
  ObjectCleaner(const ObjectCleaner&) = delete;
  ObjectCleaner& operator=(const ObjectCleaner&) = delete;

  [[nodiscard]] Result<void> removeUnreferencedObjects();
  // Applied to each repository the cleaner opens (the job's clocks).
  void setRepoPreparer(std::function<void(Repo&)> prepare) { repoPreparer_ = std::move(prepare); }

  // The marks so far (tests and measurements).
  const SHA1Set& neededSHA1s() const { return neededSHA1s_; }
  // Trees read while marking.
  std::uint64_t treeLoadCount() const { return treeLoadCount_; }

 private:
  Error namingUnreadableFolder(const Error& error);
  // The head's chain, or what the recent reflog entries reach.
  [[nodiscard]] Result<void> markBucket(const Bucket& bucket, bool recentHistory);
  // A commit or tree damaged at the destination (with passOverMissing, any
  // that cannot be read) is passed over instead of ending the job; the
  // walk goes on past such a commit (Repo::commitsPast).
  [[nodiscard]] Result<void> pendHeadCommitBlobKey(const BlobKey& headBlobKey, Repo& repo,
                                                   bool passOverMissing = false);
  [[nodiscard]] Result<void> markRecentHistory(Repo& repo);
  [[nodiscard]] Result<void> addSHA1sFromCommit(const Commit& commit, Repo& repo, bool passOverMissing);
  [[nodiscard]] Result<void> addSHA1sFromTreeBlobKey(const BlobKey& treeBlobKey, Repo& repo, bool passOverMissing);
  void addBlobKey(const std::optional<BlobKey>& blobKey);
  // The folder's packs found stored damaged that the marks allow to go;
  // fails only for a stop request.
  [[nodiscard]] Result<void> removeDamagedPacks(const Bucket& bucket);

  BackupParamSet bps_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  CommitterDelegate& committerDelegate_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  SHA1Set neededSHA1s_;
  std::uint64_t treeLoadCount_ = 0;
  std::function<void(Repo&)> repoPreparer_;
};

}  // namespace vog
