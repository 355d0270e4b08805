// CommitGenerator is the second pass of a folder's backup and the one that
// stores data: it walks the folder on disk beside the previous commit's
// trees, takes over by key every subtree, file and metadata blob that did not
// change, cuts changed files into compressed chunks that the repository
// encrypts and stores, stores a tree per directory and ends with a commit
// that becomes the folder's head. When its delegate says so after a directory
// entry, it stores a checkpoint commit of the walk so far, so an interrupted
// backup keeps everything up to it. One generator serves one folder for one
// call; it runs on the engine thread and is not shared.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/BlobSink.h"
#include "engine/BucketViewAdapter.h"
#include "engine/ChunkPipeline.h"
#include "engine/ChangedDirsFile.h"
#include "engine/CommitGeneratorDelegate.h"
#include "engine/FilesReadAgain.h"
#include "engine/NamedTree.h"
#include "engine/SettledData.h"
#include "engine/WriterVisibility.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/CommitFailedFile.h"
#include "repository/MutableTree.h"
#include "repository/Node.h"
#include "repository/Repo.h"

namespace vog {

class CommitGenerator : public DataTransferDelegate, public BlobSink {
 public:
  // Whether the head's root tree could not be read (damaged or gone): the
  // backup read every file and still went on from the head.
  bool oldTreeUnreadable() const { return oldTreeUnreadable_; }
  static constexpr std::string_view errorDomain() { return "CommitGeneratorErrorDomain"; }
  // The folder's volume went away during the walk.
  static constexpr std::int64_t kErrorVolumeNotMounted = -2;
  // The owner asked for a pause while a file was being stored; the file is
  // read again from its start once the pause is over.
  static constexpr std::int64_t kErrorPauseRequested = -14;
  // A file that another program holds (its open fails with EAGAIN, as under
  // a write lease): tried again at the end of its folder's listing, and a
  // failed file if it is still held after heldFileWaitSeconds.
  static constexpr std::int64_t kErrorFileNotAvailable = -18;
  // An entry of a type that cannot be backed up; recorded as a failed file.
  static constexpr std::int64_t kErrorUnsupportedFileType = -30;
  // A file whose size, modification time or inode kept changing while it
  // was read; recorded as a failed file, its previous node kept.
  static constexpr std::int64_t kErrorChangedWhileRead = -31;
  // Reads of one file before it counts as changed while read.
  static constexpr int kMaxReadAttempts = 3;
  // Pause questions between files are asked at most this often.
  static constexpr double kPauseCheckIntervalSeconds = 2.0;
  // A file being stored is lstat-ed again after this long, to notice that it
  // went away.
  static constexpr double kRestatIntervalSeconds = 60.0;
  // Between two tries of the files that other programs still hold.
  static constexpr double kHeldFileRetryIntervalSeconds = 1.0;
  // Beyond the kernel's lease-break time, for the holder's last writes.
  static constexpr double kHeldFileWaitMarginSeconds = 5.0;
  // Generation refuses to start (or to store a checkpoint) below this.
  static constexpr std::uint64_t kMinimumFreeBytes = 1'000'000'000;

  // Borrows everything; all must outlive the generator. oldHeadBlobKey and
  // oldHead are the folder's head when generation starts, or none; settled
  // is what the head's tree may be trusted as of (SettledData::forHead).
  CommitGenerator(Repo& repo, std::optional<BlobKey> oldHeadBlobKey, std::optional<Commit> oldHead, Bucket& bucket,
                  CommitGeneratorDelegate& delegate, SettledData settled = SettledData());

  // The key of the folder's head afterwards: a new commit, or the old head
  // when nothing changed. Removes the folder's "statusV2.plist" either way.
  [[nodiscard]] Result<BlobKey> generateCommit();

  const std::vector<CommitFailedFile>& commitFailedFiles() const { return commitFailedFiles_; }
  // The files the walk read again that the estimate listed as unchanged
  // (their size and times those of their old nodes, their data untrusted):
  // those whose data was the same, with why, and the count of those whose
  // data had changed.
  const FilesReadAgain& filesReadAgain() const { return readAgain_; }

  // Threads that compress, encrypt and hash file chunks; 0 (the default):
  // one per core. What is stored is the same for every count.
  void setWorkerCount(unsigned workerCount) { workerCount_ = workerCount; }

  // The job's status while the walk waits for a held file, for at most
  // seconds more. The reason comes first and the path last: a status line
  // cut to its room keeps why the backup stands still, whatever the path.
  static std::string waitingForText(std::string_view path, double seconds);

  // Tests: a clock (seconds, any origin) and a sleeper instead of the real ones.
  void setClockForTesting(std::function<double()> now, std::function<void(double)> sleep);
  // How long a file that another program holds is tried again, from its
  // first refused open. A refused open asks the holder to let go, and the
  // kernel takes the lease away after /proc/sys/fs/lease-break-time
  // seconds, so the default is that time and kHeldFileWaitMarginSeconds.
  void setHeldFileWaitSeconds(double seconds) { heldFileWaitSeconds_ = seconds; }
  static double defaultHeldFileWaitSeconds();

  // Tests: the current date, as of which the walk starts and its commits
  // are dated, instead of the real one.
  void setCommitDateForTesting(std::function<Date()> commitDate) { commitDate_ = std::move(commitDate); }
  // Tests: called with a file's path after its data was read and before it
  // is stat-ed again.
  void setAfterReadForTesting(std::function<void(const std::string&)> afterRead);
  // Tests: what lstat reports for the entries of the walk (also when a file
  // is stat-ed again after it was read).
  void setLstatForTesting(std::function<int(const char*, struct stat*)> lstat);

  // DataTransferDelegate: the transfers of this generator's store calls.
  bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>& throttle,
                                  std::optional<Error>& error) override;
  bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>& throttle,
                                    std::optional<Error>& error) override;
  void dataTransferDidFail() override;

  // BlobSink: stores through the repository with this generator as the
  // transfer delegate.
  [[nodiscard]] Result<BlobKey> putData(const Bytes& data, bool compressed,
                                        const std::vector<BlobKey>& existingBlobKeys) override;

 private:
  // The walk and the commit, while generateCommit holds the pipeline.
  [[nodiscard]] Result<BlobKey> walkAndCommit();
  [[nodiscard]] Result<MutableTree> newSingleFileTreeForPath(const std::string& path, const Tree* oldTree);
  [[nodiscard]] Result<MutableTree> newTreeForPath(const std::string& path, const Tree* oldTree,
                                                   const struct stat& st);
  [[nodiscard]] Result<void> populateMutableTree(MutableTree& tree, const std::string& path, const Tree* oldTree);
  [[nodiscard]] Result<void> processEntry(MutableTree& tree, const std::string& name, const std::string& childPath,
                                          const Tree* oldTree);
  [[nodiscard]] Result<Node> newNodeForOldNode(const Node* oldNode, const std::string& path);
  // An entry that could not be backed up: a failed file, a vanished entry
  // passed by, or (the folder gone, or a fatal error) the end of the walk.
  [[nodiscard]] Result<void> entryFailed(const std::string& childPath, const Error& error);
  // Tries again the files of this folder's listing that other programs
  // held, until each is read or has been held for heldFileWaitSeconds_.
  [[nodiscard]] Result<void> retryHeldFiles(MutableTree& tree, const Tree* oldTree);
  // The job's status while the walk waits for a held file, for at most
  // seconds more, and once it goes on.
  [[nodiscard]] Result<void> tellWaitingFor(const std::string& path, double seconds);
  [[nodiscard]] Result<void> tellBackingUp();
  // A regular file's stored data and the lstat result it agrees with: the
  // file is stat-ed again after each read and read anew (up to
  // kMaxReadAttempts times) while its size, modification time or inode
  // changed meanwhile. writerSeen: another program could still write the
  // file (open for writing, or mapped writable) when it was read, which its
  // times need not show; the data stored is then not trusted by the next
  // walk.
  struct StoredFile {
    std::vector<BlobKey> keys;
    struct stat st;
    bool writerSeen = false;
  };
  [[nodiscard]] Result<StoredFile> putRegularFile(const std::string& path, const struct stat& st,
                                                  const std::vector<BlobKey>& existingBlobKeys);
  // Whether a file's size, modification time, inode or type differs
  // between two lstat results.
  static bool fileChangedBetween(const struct stat& before, const struct stat& after);
  [[nodiscard]] Result<std::vector<BlobKey>> putFD(ChunkPipeline::File& file, const std::string& path,
                                                   std::uint64_t fileLength, bool compress,
                                                   const std::vector<BlobKey>& existingBlobKeys);
  // Read-ahead: submits the listing's files from `ahead` on whose data will
  // be stored, up to the next subdirectory or until the pipeline is full.
  void submitUpcomingFiles(const std::vector<std::string>& names, const std::string& path, const Tree* oldTree,
                           std::size_t& ahead, std::size_t& directoryAt);
  // Read-ahead into a folder that the previous backup did not have: all its
  // files will be stored, so the cursor follows the walk through it (and on
  // through the later new entries of the folder it started in) instead of
  // stopping at every folder boundary. Starts at names[at] of path.
  void startReadAheadCursor(const std::vector<std::string>& names, const std::string& path, std::size_t at,
                            const Tree* oldTree);
  void advanceReadAheadCursor();
  // Submits a file once; false when the pipeline's window is full.
  bool submitOnce(const std::string& childPath, const struct stat& st);
  [[nodiscard]] Result<BlobKey> commitNamedTrees(bool final);
  // An entry keeps the node of the previous tree without this walk having
  // read it: unless that node was trusted, it is not trusted from now on.
  void keptUnread(const MutableTree& tree, const std::string& name, const std::string& childPath);
  std::string_view relativePath(const std::string& path) const { return SettledData::relativePath(localPath_, path); }
  // Whether the old node's data may be kept for the file at path, lstat-ed
  // as st: settled on its times, and on a file system whose times show every
  // write (a regular file where a write through a mapping need not move
  // them is read every time: WriterVisibility).
  bool canTakeOverData(const Node& oldNode, const struct stat& st, const std::string& path);
  // Whether the estimate listed the file at path, lstat-ed now as st and
  // not settled, as unchanged, to be read again: its old node matched its
  // stat then. Where it changed since its last backup and could have been
  // listed, the folder's list of files to read again (ToDoFileWriter) says,
  // read once at the first such file.
  bool listedToReadAgain(const Node& oldFile, const struct stat& st, const std::string& path);
  // The hashes of the paths in the folder's list of files to read again, sorted.
  std::vector<std::size_t> loadRereadList() const;
  // Why a file that the estimate listed as unchanged is read again, in its
  // words (RereadReason::phrase).
  std::string whyReadAgain(const Node& oldNode, const struct stat& st, const std::string& path);
  // Whether two lists of data blobs hold the same data.
  static bool sameData(const std::vector<BlobKey>& keys, const std::vector<BlobKey>& oldKeys);
  Date currentDate() const { return commitDate_ ? commitDate_() : Date::now(); }
  // What the commit lists as failed files: the files this walk could not
  // back up, then every path it leaves untrusted that is not one of them
  // (stored with a writer present, or kept unread), so that a walk without
  // this computer's settled record still reads them again.
  std::vector<CommitFailedFile> failedFilesToRecord() const;
  // Whether the old head's commit, for an unchanged tree, says what this
  // walk's would: the same failed files (in any order), every file this
  // walk stored with a writer present, and of the untrusted paths it lists
  // none that this walk read clean, each as this walk would list it.
  bool oldHeadListsWhatThisWalkWould() const;
  [[nodiscard]] Result<void> pauseIfNecessary(bool force = false);
  [[nodiscard]] Result<void> checkFreeSpace();
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path);
  bool folderIsGone() const;

  // Failures that end the folder's generation rather than one entry: owner
  // refusals and the repository's store and read failures. Marked while an
  // entry is built, so the walk can tell them from a failed file.
  std::unexpected<Error> fatal(Error error);

  Repo& repo_;
  std::optional<BlobKey> oldHeadBlobKey_;
  std::optional<Commit> oldHead_;
  Bucket& bucket_;
  BucketViewAdapter bucketView_;
  CommitGeneratorDelegate& delegate_;
  ChangedDirsFile changedDirsFile_;
  std::vector<CommitFailedFile> commitFailedFiles_;
  std::vector<NamedTree> namedTrees_;
  // Per folder level of the walk: the entries whose open another program
  // refused, with when it first did.
  struct HeldFile {
    std::string name;
    std::string path;
    double firstRefused = 0;
  };
  std::vector<std::vector<HeldFile>> heldFiles_;
  double heldFileWaitSeconds_ = defaultHeldFileWaitSeconds();
  unsigned workerCount_ = 0;
  // Exists for the duration of generateCommit only, so its threads are
  // joined before the repository can go away.
  std::unique_ptr<ChunkPipeline> pipeline_;
  // The cursor of startReadAheadCursor: one frame per folder level, each a
  // folder, its sorted listing and the next entry to look at.
  struct ReadAheadFrame {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
    // At the starting level only: entries the previous backup had. The
    // cursor stops at the first of them (its data or subtree may be taken
    // over); everything below a new folder is new.
    std::unordered_set<std::string> oldNames;
  };
  std::vector<ReadAheadFrame> readAhead_;
  // Files submitted and not yet opened, so that no file is read ahead twice.
  std::unordered_set<std::string> submitted_;
  std::uint64_t bytesProcessedThisFile_ = 0;
  std::uint64_t bytesSentThisRequest_ = 0;
  // 0 at creation: the first question is always asked.
  double lastPauseCheck_ = 0;
  bool pauseCheckedOnce_ = false;
  bool lastFailureIsFatal_ = false;
  std::string localPath_;
  std::string userLibraryPath_;
  std::function<double()> now_;
  std::function<void(double)> sleep_;
  std::function<int(const char*, struct stat*)> lstat_;
  std::function<Date()> commitDate_;
  std::function<void(const std::string&)> afterRead_;
  // When the walk started: what its trees may be trusted as of.
  Date walkStart_;
  // What the old head's tree may be trusted as of.
  SettledData settled_;
  // What each file system's times show of the writes to its files.
  WriterVisibility writerVisibility_;
  // The paths this walk's tree carries over untrusted: those it kept
  // unread, and those of the old tree it has not reached again.
  SettledData::PathSet untrusted_;
  // Why, where known: the old head's reasons and this walk's.
  SettledData::Reasons reasons_;
  // The last entry the walk reached, below the folder.
  std::string lastReached_;
  // What filesReadAgain() returns.
  FilesReadAgain readAgain_;
  // What loadRereadList() gave, once asked.
  std::optional<std::vector<std::size_t>> rereadListed_;
  bool oldTreeUnreadable_ = false;
  // Folders (relative paths) whose list of files in the old head could not
  // be read (damaged or gone): every file below them was read again.
  std::vector<std::string> oldSubtreesUnreadable_;
};

}  // namespace vog
