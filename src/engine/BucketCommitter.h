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
#include "repository/HeadsWritten.h"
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
    // The head the backup goes on from (none: a first backup), and its
    // commit where that reads.
    std::optional<BlobKey> headBlobKey;
    std::optional<Commit> headCommit;
    // The head is named, but its commit could not be read (damaged,
    // missing, or not shown yet): every file is read again.
    bool headCommitUnreadable = false;
    // This computer's own last head, not known to be an ancestor of the
    // head gone on from, is kept beside it (recorded as rewritten into the
    // new head).
    std::optional<BlobKey> ownLineKept;
    // The newest head this computer wrote that the destination took.
    std::optional<HeadsWritten::Written> own;
    // Where no head was read and the backup goes on from a head named
    // elsewhere (this computer's record, the reflog) or from the tip of a
    // line held: what was done, told as the folder's warning once the
    // backup is made.
    std::optional<std::string> repair;
  };
  // The head to go on from: the newest head known by name, the one read or
  // a newer one this computer wrote and the destination took; its commit
  // where it reads. The base of the job's head moves.
  [[nodiscard]] Result<Head> openHead();
  // No head read (absent on two reads, or damaged, or `replaced`: naming
  // a commit nothing vouches for): the newest of the heads named by this
  // computer's record and the folder's reflog. A head replaced is written
  // over and kept with the folder's history.
  [[nodiscard]] Result<void> headNotRead(Head& head, const Error& why, const std::optional<HeadsWritten::Written>& own,
                                         const std::optional<BlobKey>& replaced);
  // The base set, and its commit read where it can be. A commit damaged at
  // the destination is gone past (Repo::commitsPast), at most
  // kMaximumCommitsLinkedPast in a row; a head read whose commit nothing
  // names is a damaged head (headNotRead); any other head whose commit
  // cannot be read is gone on from by name.
  [[nodiscard]] Result<void> goOnFrom(Head& head, HeadBase base, int linkedPast = 0);
  static constexpr int kMaximumCommitsLinkedPast = 10;
  // Whether this computer's record (a head it wrote that the destination
  // took) or the folder's reflog names `named`, or its commit reads, after
  // waits for listings that show them late.
  [[nodiscard]] Result<bool> headNamedElsewhere(Head& head, const BlobKey& named);
  // Nothing names a head, yet the head at the destination is damaged: the
  // first tip of the lines the trees packs hold (HeldCommitTips' order)
  // becomes the base, and `repair` (with what was done) the folder's
  // warning.
  [[nodiscard]] Result<void> goOnFromTip(Head& head, const HeldCommitTips& tips, const std::string& what,
                                         const std::optional<BlobKey>& replaced);
  // Marks `base` as replacing the head read (HeadBase::replacesShown).
  static void replacing(HeadBase& base, const std::optional<BlobKey>& replaced);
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
