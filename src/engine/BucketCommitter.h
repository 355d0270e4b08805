// BucketCommitter is the per-folder piece of a commit job: the job's
// Committer makes one for every folder that is not archived and calls it
// twice, first to estimate the folder's upload (change calculation), then to
// back it up (commit generation), each time opening the folder's repository
// and its head afresh. After a new commit it optionally thins the folder's
// commit chain. Runs on the engine thread only.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "engine/BackupParamSet.h"
#include "engine/SettledData.h"
#include "engine/FilesReadAgain.h"
#include "engine/ToDoFileWriter.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/CommitFailedFile.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"

namespace vog {

class Committer;

class BucketCommitter {
 public:
  // Borrows the committer and the to-do writer, which must outlive it.
  BucketCommitter(const BackupParamSet& bps, Bucket bucket, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Committer& committer,
                  ToDoFileWriter& toDoFileWriter);

  // The folder's change calculation; the unchanged files it lists to be
  // read again, and why.
  [[nodiscard]] Result<FilesReadAgain> calculateBytesToUpload();
  // Backs the folder up, or skips it when its volume is not mounted. The
  // entries that could not be backed up (recorded in the new commit; none
  // when no commit was made).
  [[nodiscard]] Result<std::vector<CommitFailedFile>> commit();
  // After a commit() that made a commit: the files it read again that the
  // estimate listed as unchanged, as the reads found them
  // (CommitGenerator::filesReadAgain); none before.
  const FilesReadAgain& filesReadAgain() const { return filesReadAgain_; }
  // Thinning: the new head key (the given one when nothing was dropped or
  // the main application is running).
  [[nodiscard]] Result<BlobKey> condenseCommitsWithRepo(Repo& repo, const BlobKey& headBlobKey);

  const Bucket& bucket() const { return bucket_; }
  // "<BucketCommitter: {}>"
  std::string description() const;

  // Whether a file system is mounted at the path now. An unmounted volume's
  // mount point stays behind as an empty folder on Linux, so existence says
  // nothing; "/" is always mounted.
  static bool isMountPointMounted(const std::string& mountPoint);

 private:
  struct Head {
    std::unique_ptr<Repo> repo;
    std::optional<BlobKey> headBlobKey;
    std::optional<Commit> headCommit;
    // Where the head names a commit the destination does not hold: what the
    // folder's result tells (headBlobKey is then the newest commit held).
    std::optional<std::string> damage;
  };
  [[nodiscard]] Result<Head> openHead();
  // For a head that names a commit the destination does not hold (or no
  // commit at all): the newest commit held becomes the head's commit, and
  // `damage` (with what was done) what the folder's result tells.
  [[nodiscard]] Result<void> takeNewestHeldCommit(Head& head, const std::optional<BlobKey>& missingHead,
                                                  const std::string& damage);
  // What the head's tree may be trusted as of.
  [[nodiscard]] Result<SettledData> settledDataForHead(const Head& head);
  [[nodiscard]] Result<void> checkBucketUUID() const;

  const BackupParamSet& bps_;
  Bucket bucket_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  Committer& committer_;
  ToDoFileWriter& toDoFileWriter_;
  FilesReadAgain filesReadAgain_;
};

}  // namespace vog
