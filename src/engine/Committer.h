// Committer is the engine's job object: one job (backup, enforce or cleanup)
// for one destination and one computer, run synchronously on the calling
// thread (the helper program's main thread, or the agent's worker thread when
// the agent runs the engine itself). It reports to its owner, a
// CommitterDelegate, and is the delegate of everything it starts: change
// calculation, commit generation, every destination operation and every
// folder repository's head moves. It keeps the job's byte counters and
// decides when commit generation stores a checkpoint commit. Not
// thread-safe: one job, one thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/BackedUpFolders.h"
#include "engine/BackupParamSet.h"
#include "engine/CommitCalculatorDelegate.h"
#include "engine/CommitGeneratorDelegate.h"
#include "engine/CommitterDelegate.h"
#include "engine/FreshListingNote.h"
#include "engine/ToDoFileWriter.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/Bucket.h"
#include "repository/RepoClock.h"
#include "repository/RepoDelegate.h"

namespace vog {

class BucketCommitter;
class CommitCalculator;
class CommitGenerator;
class Repo;
class TargetConnection;
class TargetFactory;
class TargetObjectSet;

class Committer : public CommitCalculatorDelegate,
                  public CommitGeneratorDelegate,
                  public TargetConnectionDelegate,
                  public RepoDelegate {
 public:
  static constexpr std::string_view errorDomain() { return "CommitterErrorDomain"; }
  // The job's summary error when folders failed: "{} error{}; Open Vog to view".
  static constexpr std::int64_t kErrorFoldersFailed = -27;
  // A folder's failure: this computer backed it up here before and the
  // destination no longer lists it ("folder A (/path) is no longer at the
  // destination and will not be backed up unless it is added again").
  static constexpr std::int64_t kErrorFolderNoLongerAtDestination = -28;
  // The same for every such folder at once, told on the first: the backup
  // set of this computer (or its salt) went ("the backup set of this
  // computer at X was deleted or lost: folders ...").
  static constexpr std::int64_t kErrorBackupSetLost = -29;
  // A folder's failure where its head could not be read (it did not parse,
  // or its commit could not be read): the folder was not backed up and its
  // head was left as it is, unless the head had been unreadable since a
  // job a day or more before. Also a failed backup that went on from the
  // newest commit held after such a head.
  static constexpr std::int64_t kErrorHeadUnreadable = -32;
  // A folder's failure where its head does not decrypt under the salt the
  // job encrypts under: it was made under another salt of this computer
  // (two set-ups wrote their own salts at the same time).
  static constexpr std::int64_t kErrorHeadUnderAnotherSalt = -33;
  // A head move refused after another set-up of this computer moved the
  // folder's head on from this job's commit: a move from this job's chain
  // would cut that set-up's commit off.
  static constexpr std::int64_t kErrorHeadMovedOnByAnotherSetUp = -34;
  // A checkpoint commit is due after more progress than this since the last
  // head change of any folder of the job...
  static constexpr std::uint64_t kCheckpointBytes = 1'000'000'000;
  // ...or after more seconds than this.
  static constexpr double kCheckpointSeconds = 900;
  // The id of the lifecycle rule that moves "glacier/" objects to the
  // Glacier storage class.
  // The enforce job's waits for the destination's listings to settle:
  // before listing the destination anew, after validation and after the
  // budget phase (seconds). Tests shorten them with the environment
  // variable VOG_TEST_ENFORCE_PAUSE_MS, which the helper program inherits.
  struct LatencyPauses {
    double beforeListing = 10;
    double afterValidation = 30;
    double afterEnforcement = 30;
  };

  static constexpr std::string_view kGlacierLifecyclePolicyId = "Vog S3Glacier Lifecycle Policy DO NOT MODIFY";

  // The owner must outlive the Committer.
  Committer(BackupParamSet bps, CommitterDelegate& delegate);
  ~Committer() override;
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // "commit": backs up every folder of the destination that is not archived.
  [[nodiscard]] Result<void> commit();
  // "enforce": validates every stored backup, then enforces the budget.
  [[nodiscard]] Result<void> enforce();
  // Validates each folder in turn; stops at the first failure.
  [[nodiscard]] Result<void> validateBuckets(const std::vector<Bucket>& buckets);
  // "cleanup": removes objects that no commit references.
  [[nodiscard]] Result<void> removeUnreferencedObjects();
  // Removes the destination's in-progress folder (in-process runner only).
  [[nodiscard]] Result<void> reset();

  Date backupStartDate() const;
  std::uint64_t transferred() const;
  std::uint64_t total() const;

  // ---- CommitCalculatorDelegate
  [[nodiscard]] Result<PauseAnswer> commitCalculatorPauseRequested() override;
  [[nodiscard]] Result<void> commitCalculatorAddedUploadBytes(std::uint64_t bytes) override;
  [[nodiscard]] Result<void> commitCalculatorStatusMessageDidChange(const std::string& message) override;
  // ---- CommitGeneratorDelegate
  [[nodiscard]] Result<PauseAnswer> commitGeneratorPauseRequested() override;
  [[nodiscard]] Result<void> commitGeneratorAddedProgress(std::uint64_t bytes, bool notifyImmediate,
                                                          std::optional<HTTPThrottle>* httpThrottle) override;
  void commitGeneratorSubtractedProgress(std::uint64_t bytes) override;
  bool commitGeneratorShouldSaveTrees() override;
  [[nodiscard]] Result<void> commitGeneratorStatusMessageDidChange(const std::string& message) override;
  bool commitGeneratorUploadInParallel() override;
  // Told to the owner as a warning of the folder.
  void commitGeneratorWarning(const Bucket& bucket, const std::string& text) override;
  // ---- TargetConnectionDelegate
  bool targetConnectionShouldRetryOnTransientError(Error& error) override;
  // ---- RepoDelegate
  void headBlobKeyDidChange(Repo& repo, const std::optional<BlobKey>& oldHeadBlobKey, const BlobKey& newHeadBlobKey,
                            bool rewrite) override;
  void headBlobKeyWasDeletedForRepo(Repo& repo) override;
  // The first head move of the job reads the destination's salt afresh: a
  // salt another set-up wrote meanwhile (or none) keeps every head back.
  // No head moves in a folder whose head another set-up moved on from this
  // job's commit.
  [[nodiscard]] Result<void> headBlobKeyWillChange(Repo& repo, const BlobKey& newHeadBlobKey) override;
  // Told to the owner as a warning of the folder.
  void headMoveWasNotRecorded(Repo& repo, const BlobKey& newHeadBlobKey, const Error& error) override;
  // Right after the job's first head write, the salt is read again: one
  // another set-up wrote between the check before and the write is
  // replaced at once by the job's own where no head is under it.
  [[nodiscard]] Result<void> headBlobKeyWasWritten(Repo& repo, const BlobKey& newHeadBlobKey) override;

  // ---- Used by the folder committers of this job
  // Applies the test clocks (when set) and the worker count to what a folder
  // committer opens.
  void prepareRepo(Repo& repo) const;
  void prepareCalculator(CommitCalculator& calculator) const;
  void prepareGenerator(CommitGenerator& generator) const;
  // Before a folder stores anything. A folder without a head at the
  // destination trusts no object list that this job did not read afresh
  // (nor does any folder once the destination lost backups): the lists are
  // read afresh then, once a job. Fails the folder when that listing
  // failed, and when its path is not there (see the definition).
  [[nodiscard]] Result<void> readyObjectListsForUpload(const Bucket& bucket);
  // A folder's head names a commit that this job's listing of its packs
  // does not show (a destination whose listings show new objects late):
  // the object lists listed in this job may lack what that backup stored,
  // and are not kept for a later job, which lists the destination again.
  void listingsShownLate(const Bucket& bucket, std::string_view why);
  // Something the owner must hear of a folder whose backup went on (its
  // head repaired, a head move its reflog does not record): logged and
  // passed on as the folder's warning.
  void folderWarning(const Bucket& bucket, const std::string& text);
  // The connection through which a backup job writes the computer
  // information and its folders' configurations: a write the destination
  // does not show yet is proven with the job's next head move or at its end
  // (see proveMetadataWrites). Null where none could be made (each such
  // write then goes through a connection of its own, proven at once).
  TargetConnection* metadataConnection() const { return metadataConnection_.get(); }
  // Thinning stands back while the main application runs.
  bool isMainApplicationRunning() const;
  // The current date: the test's when one is set.
  Date currentDate() const { return commitDate_ ? commitDate_() : Date::now(); }

  // ---- Test hooks
  // Checkpoint thresholds: a checkpoint is due when more than `bytes` of
  // progress or more than `seconds` have passed since the last head change
  // (a negative number of seconds makes one due after every entry).
  void setCheckpointThresholdsForTesting(std::uint64_t bytes, double seconds);
  // A clock (seconds, any origin) and a sleeper for the job's own waits, its
  // checkpoint decision, change calculation and commit generation.
  void setClockForTesting(std::function<double()> now, std::function<void(double)> sleep);
  // The clock every repository of the job gets (head re-reads wait on it).
  void setRepoClockForTesting(RepoClock clock);
  // Whether the destination's region supports the Glacier storage class,
  // instead of the region table's answer.
  void setSupportsGlacierForTesting(std::optional<bool> supportsGlacier);
  // The destination registry the budget step listens to (default: the
  // process's shared one; null: none).
  void setTargetRegistryForTesting(TargetFactory* registry);
  // The answer to "is the main application running" for thinning.
  void setMainApplicationRunningForTesting(std::optional<bool> running);
  // Threads that compress, encrypt and hash file chunks (0: one per core).
  void setWorkerCountForTesting(unsigned workerCount);
  // The current date for the folders' walks and commits.
  void setCommitDateForTesting(std::function<Date()> commitDate);
  // What lstat reports to the folders' commit generation.
  void setLstatForTesting(std::function<int(const char*, struct stat*)> lstat) { lstat_ = std::move(lstat); }
  // Called with a file's path after its data was read (CommitGenerator).
  void setAfterReadForTesting(std::function<void(const std::string&)> afterRead) { afterRead_ = std::move(afterRead); }
  // The error to tell for a folder whose head commit could not be read
  // (`error`): where the commit is whole and does not decrypt under the
  // job's salt, the salt race that made it so, and the salt this computer
  // keeps that decrypts it; else `error` itself.
  Error headCommitUnreadable(Repo& repo, const BlobKey& head, const Error& error) const;

 private:
  [[nodiscard]] Result<void> internalCommit();
  [[nodiscard]] Result<void> checkTargetIdentity() const;
  [[nodiscard]] Result<void> putGlacierLifecyclePolicy();
  [[nodiscard]] Result<void> waitWhilePaused();
  // Sleeps in steps of a second, asking the owner before each; a refusal
  // (a stop request) ends the wait with the owner's error.
  [[nodiscard]] Result<void> waitForListingsToSettle(double seconds);
  // The salt the job encrypts under, compared with the destination's once
  // for the whole job (see VogSalt), and again before its first head move.
  [[nodiscard]] Result<void> confirmSalt();
  // A forced reload lists the destination instead of trusting the cached
  // list; with waitForListings it first lets the listings settle.
  [[nodiscard]] Result<void> loadS3ObjectSetsWithForceCacheReload(bool force, bool waitForListings);
  // What comes before the lists are loaded: the status, the object-layout
  // migration and, with waitForListings, the wait for listings to settle.
  [[nodiscard]] Result<void> prepareObjectSetLoad(bool waitForListings);
  [[nodiscard]] Result<void> loadObjectSets(bool force);
  [[nodiscard]] Result<std::shared_ptr<TargetObjectSet>> loadObjectSet(StorageType storageType, bool force);
  // The cached lists alone, after a forced listing failed with `listingError`
  // (it is the error when a list is not cached).
  [[nodiscard]] Result<void> loadCachedObjectSets(const Error& listingError);
  // Lists the destination again into the loaded lists (each tried twice).
  [[nodiscard]] Result<void> reloadObjectSets();
  // The cached object lists the job loads, standard first.
  std::vector<std::string> objectListPaths() const;
  // Notes that the lists the job loaded were read afresh while the folders
  // still without a head had none, when they were not replaced meanwhile.
  void noteFreshListing(const FreshListingNote& note) const;
  [[nodiscard]] Result<void> runObjectLayoutMigration();
  // Makes the job's metadataConnection and writes the computer
  // information through it where the destination's copy names another
  // user or computer (or there is none).
  [[nodiscard]] Result<void> updateS3ComputerInfo();
  // Proves the writes of metadataConnection that the destination did not
  // show right after them. One still not shown (or shown damaged) is
  // recorded, not told at once: no head names these files, so the head
  // moves on, and the job fails at its end (metadataWritesProven). Fails
  // only on a stop.
  [[nodiscard]] Result<void> proveMetadataWrites();
  // At the end of a job that backed up: what proveMetadataWrites has not
  // proven yet is proven now, and any write of metadataConnection not known
  // to be stored whole fails the job.
  [[nodiscard]] Result<void> metadataWritesProven();
  [[nodiscard]] Result<void> calculate();
  [[nodiscard]] Result<void> createCommit();
  // Which folders this computer backed up before are missing from the
  // destination's list without having been deleted (the list of deleted
  // folders is read only when some are missing); deleted ones are forgotten.
  // Also looks for the head of each of them and of each folder about to be
  // backed up: a recorded one without, like a salt the job had to put back,
  // means the destination was emptied; a folder to back up without one
  // must not trust the cached object list.
  [[nodiscard]] Result<void> findBackedUpFoldersNoLongerListed();
  // Where the record of backed-up folders is not whole (this computer's
  // cache was lost, or the record damaged): records every folder with a
  // head or a reflog entry at the destination that it lacks, so that one
  // the folder list leaves out is missed as a recorded one is.
  [[nodiscard]] Result<void> recordFoldersBackedUpAtDestination(TargetConnection& connection);
  // A recorded folder known by its UUID alone, named and recorded by its
  // configuration, read by name; fails as that read does.
  [[nodiscard]] Result<void> namedByConfiguration(TargetConnection& connection, const std::string& uuid,
                                                  BackedUpFolders::Folder& folder);
  // The failure told for folders that left the list (see createCommit).
  std::string unlistedFoldersText() const;
  // Writes the record of backed-up folders if it changed; a failure is logged.
  void saveBackedUpFolders();
  [[nodiscard]] Result<void> storeTotalSizeAtTarget();
  bool regionSupportsGlacier() const;
  std::string computerUUID() const;
  // "<endpoint path>/<computer UUID>", under which the computer's backups lie.
  std::string computerPath() const;
  double now() const;

  BackupParamSet bps_;
  CommitterDelegate& delegate_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  std::vector<Bucket> buckets_;
  // Folders of the destination whose configuration could not be loaded.
  std::vector<Bucket::SkippedBucket> unloadedBuckets_;
  // This computer's record of the folders it backed up to the destination,
  // and those of them that the destination no longer lists.
  std::optional<BackedUpFolders> backedUpFolders_;
  std::vector<std::pair<std::string, BackedUpFolders::Folder>> unlistedFolders_;
  // Recorded folders the list left out whose configuration a direct read
  // found (or could not read): folder UUID -> the failure told. They stay
  // in the record.
  std::vector<std::pair<std::string, std::string>> misListedFolders_;
  // Signs that the destination lost this computer's backup set: the job
  // put its salt back, or a folder it backed up before has no head there.
  // Then no cached list of stored objects is trusted, and when every such
  // folder lost its head (or the salt went), the unlisted folders are told
  // as one lost set.
  bool saltPutBack_ = false;
  bool destinationEmptied_ = false;
  // Folders without a head at the destination: those this job backs up
  // and those backed up here before. The cached object list may name
  // objects deleted with their set.
  std::set<std::string> headlessFolders_;
  // Folders whose head this job moved.
  std::set<std::string> headsWritten_;
  // The salt confirmed at the job's start, and whether the destination
  // still held it before a head of the job moved.
  std::optional<Bytes> jobSalt_;
  bool saltHeldAtHeadMove_ = false;
  // Whether the salt was read again after the job's first head write.
  bool saltHeldAfterHeadWrite_ = false;
  // What a folder's owner hears beside its success, by folder UUID.
  std::map<std::string, std::vector<std::string>> notesByBucketUUID_;
  // Folders whose estimate listed unchanged files to be read again: the
  // owner hears how their backup found them, even none.
  std::set<std::string> readAgainListed_;
  // The object lists as the job loaded them (see FreshListingNote).
  std::optional<std::vector<FreshListingNote::ListIdentity>> listedLists_;
  // Whether the loaded lists were read afresh in this job, and the failure
  // of a listing that was needed and failed twice: then the folders that
  // may not trust the cached lists fail, and the others go on with them.
  bool listedAfresh_ = false;
  std::optional<Error> listingFailure_;
  bool setVanished_ = false;
  std::vector<std::unique_ptr<BucketCommitter>> bucketCommitters_;
  // See metadataConnection; the first of its writes not known to be stored
  // whole, and how many there were.
  std::unique_ptr<TargetConnection> metadataConnection_;
  std::optional<Error> metadataUnproven_;
  std::size_t metadataUnprovenCount_ = 0;
  ToDoFileWriter toDoFileWriter_;
  Date backupStartDate_;
  std::uint64_t transferred_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t transferredSinceLastIncompleteCommit_ = 0;
  double lastIncompleteCommitTime_ = 0;
  std::map<std::string, Error> errorsByBucketUUID_;

  std::uint64_t checkpointBytes_ = kCheckpointBytes;
  double checkpointSeconds_ = kCheckpointSeconds;
  std::function<double()> now_;
  std::function<void(double)> sleep_;
  bool clockOverridden_ = false;
  LatencyPauses latencyPauses_;
  std::optional<RepoClock> repoClock_;
  std::optional<bool> supportsGlacierOverride_;
  std::optional<bool> mainApplicationRunningOverride_;
  std::optional<TargetFactory*> targetRegistryOverride_;
  unsigned workerCount_ = 0;
  std::function<Date()> commitDate_;
  std::function<int(const char*, struct stat*)> lstat_;
  std::function<void(const std::string&)> afterRead_;
};

}  // namespace vog
