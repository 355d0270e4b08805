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
#include "engine/UnreadableHeadRecord.h"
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
    // Where the head could not be read and the backup goes on from the tip
    // of a line held (or none): what was done, told as the folder's
    // warning once the backup is made.
    std::optional<std::string> repair;
  };
  // The head and its commit, and the base of the job's head moves.
  // `countsAsJob`: a backup, not the estimate before it.
  [[nodiscard]] Result<Head> openHead(bool countsAsJob);
  // No head read (absent on two reads, or damaged): told by the tips of
  // the lines the trees packs hold.
  [[nodiscard]] Result<void> headNotRead(Head& head, const Error& why, bool countsAsJob);
  // A head that could not be read where one line's tip cannot stand for it:
  // until kJobsBeforeTakenAsLost backups in a row met it, the folder fails
  // and the head stays; then the head is taken as lost (goOnFromTip).
  // `tips`: the lines found, where more than one.
  [[nodiscard]] Result<void> headUnreadable(Head& head, const std::optional<BlobKey>& unreadableHead, const Error& why,
                                            bool countsAsJob, const HeldCommitTips* tips = nullptr);
  // The first tip (HeldCommitTips' order) becomes the head's commit and the
  // base, and `repair` (with what was done) the folder's warning.
  [[nodiscard]] Result<void> goOnFromTip(Head& head, const HeldCommitTips& tips, const std::string& what);
  // Where the head this computer wrote last is newer than the one read
  // (`read`: an ancestor of it or a head written here before it; nullopt:
  // none read, and then only where it reaches every line `tips` holds):
  // the destination shows the head late, and the backup goes on from this
  // computer's own head at once (where none was read, `what` says why, in
  // the repair the user is told). False otherwise, nothing changed.
  [[nodiscard]] Result<bool> goOnFromOwnHead(Head& head, const std::optional<BlobKey>& read,
                                             const HeldCommitTips* tips = nullptr, const std::string& what = {});
  // The record this computer's earlier versions kept of a head written
  // damaged: removed with the unreadable head's.
  UnreadableHeadRecord damagedWriteRecord() const;
  // The record of this folder's unreadable head.
  UnreadableHeadRecord unreadableHeadRecord() const;
  // The head reads whole (a failure to remove the records is logged).
  void clearUnreadableHeadRecord() const;
  std::string folderWords() const;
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
