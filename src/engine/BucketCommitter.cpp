#include "engine/BucketCommitter.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "engine/BucketViewAdapter.h"
#include "engine/CommitCalculator.h"
#include "engine/CommitGenerator.h"
#include "engine/Committer.h"
#include "engine/RepoTreeSource.h"
#include "engine/ValidationLossRecord.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/FSStat.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UTCCalendar.h"
#include "repository/Doze.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackSet.h"

namespace vog {

BucketCommitter::BucketCommitter(const BackupParamSet& bps, Bucket bucket, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                 std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Committer& committer,
                                 ToDoFileWriter& toDoFileWriter)
    : bps_(bps),
      bucket_(std::move(bucket)),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      committer_(committer),
      toDoFileWriter_(toDoFileWriter) {}

std::string BucketCommitter::description() const { return fmt::format("<BucketCommitter: {}>", bucket_.description()); }

bool BucketCommitter::isMountPointMounted(const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  FSStat fsStat;
  if (auto loaded = fsStat.loadFSStat(); !loaded) {
    // Without the mount table, fall back on what the path itself says.
    LogError("error reading mounted file systems: {}", loaded.error().description());
    struct stat st {};
    return ::stat(mountPoint.c_str(), &st) == 0;
  }
  return std::ranges::any_of(fsStat.entries(), [&](const FSStat::Entry& e) { return e.mountPoint == mountPoint; });
}

Result<void> BucketCommitter::checkBucketUUID() const {
  // The folder UUID names its in-progress folder, its pack sets and its head.
  return UUIDShape::check(bucket_.bucketUUID().value_or(""), "folder UUID", Committer::errorDomain());
}

namespace {

// What one job may find of a head's commit that proves nothing by itself:
// the one class of an object that could not be read. Any other failure (an
// outage, a key that does not decrypt) fails the folder as it is.
bool isUnreadableCommit(const Error& error) { return Repo::isUnreadableObjectError(error); }

std::string headText(const std::optional<BlobKey>& head) {
  if (!head) return std::string(UnreadableHeadRecord::kNoCommitNamed);
  return head->sha1() + (head->stretchEncryptionKey() ? "Y" : "");
}

}  // namespace

std::string BucketCommitter::folderWords() const {
  return fmt::format("{} ({})", bucket_.bucketName().value_or(""), bucket_.localPath().value_or(""));
}

UnreadableHeadRecord BucketCommitter::unreadableHeadRecord() const {
  return UnreadableHeadRecord(bucket_.target().targetUUID(), bucket_.computerUUID().value_or(""),
                              bucket_.bucketUUID().value_or(""));
}

UnreadableHeadRecord BucketCommitter::damagedWriteRecord() const {
  return UnreadableHeadRecord(bucket_.target().targetUUID(), bucket_.computerUUID().value_or(""),
                              bucket_.bucketUUID().value_or(""), "headwrittendamaged");
}

void BucketCommitter::clearUnreadableHeadRecord() const {
  for (const UnreadableHeadRecord& record : {unreadableHeadRecord(), damagedWriteRecord()}) {
    if (auto cleared = record.clear(); !cleared) {
      LogError("failed to remove {}: {}", record.path(), cleared.error().description());
    }
  }
}

Result<bool> BucketCommitter::goOnFromOwnHead(Head& head, const std::optional<BlobKey>& read,
                                              const HeldCommitTips* tips, const std::string& what) {
  const auto& record = head.repo->headsWritten();
  if (!record) return false;
  VOG_TRY(last, record->last());
  if (!last || (read && read->isEqualToBlobKey(last->head))) return false;
  bool older = false;
  if (read) {
    VOG_TRY(isOlder, head.repo->isOlderHead(*read, last->head));
    older = isOlder;
    if (!older && !last->damaged) return false;
    if (!older) {
      // This computer's last head write arrived damaged: what is at rest
      // may name it with a byte changed. Put right where the head read
      // names no commit that reads, and that write reaches every line held.
      if (head.repo->commitForBlobKey(*read)) return false;
      VOG_TRY(held, head.repo->heldCommitTips());
      if (!held.holds(last->head.sha1()) || !held.reachesEveryTip(last->head.sha1())) return false;
    }
  } else if (!tips || !tips->holds(last->head.sha1()) || !tips->reachesEveryTip(last->head.sha1())) {
    return false;
  }
  auto commit = head.repo->commitForBlobKey(last->head);
  if (!commit) {
    if (!Repo::isUnreadableObjectError(commit.error())) return std::unexpected(commit.error());
    LogWarn("the head {} this computer wrote last for {} cannot be read: {}", last->head.sha1(), bucket_.description(),
            commit.error().description());
    return false;
  }
  head.headBlobKey = last->head;
  if (older) {
    // The head reads whole, only late: the move writes over the version
    // this computer knows.
    LogWarn("the destination shows {} as the head of {}, older than {}, which this computer wrote last: a late "
            "answer; going on from this computer's own head",
            read->sha1(), bucket_.description(), last->head.sha1());
    head.headCommit = std::move(*commit);
    head.repo->startFrom(HeadBase{HeadBase::Kind::Read, last->head, {}, last->version});
    return true;
  }
  // No head read at all, or one this computer's own write left damaged:
  // the head is put right (written even where the folder did not change),
  // and the user hears of it.
  const std::string why =
      read ? fmt::format("the head of folder {} names commit {}, which could not be read; this computer's last "
                         "backup of the folder wrote its head and saw it arrive damaged",
                         folderWords(), read->sha1())
           : what;
  head.repair = fmt::format("{}; this backup went on from this computer's own last backup of the folder, commit {} "
                            "of {}, which every backup of the folder at the destination leads to",
                            why, last->head.sha1(), UTCCalendar::descriptionOfDate(commit->creationDate()));
  LogError("{}", *head.repair);
  head.headCommit = std::move(*commit);
  head.repo->startFrom(HeadBase{HeadBase::Kind::Lost, last->head});
  // The one head the move may write over without reading its commit.
  if (read) head.repo->lostHeadWasFoundAs(*read);
  return true;
}

Result<BucketCommitter::Head> BucketCommitter::openHead(bool countsAsJob) {
  Head head;
  VOG_TRY(repo, Repo::create(bucket_, true, s3ObjectSet_, s3GlacierObjectSet_, &committer_, &committer_));
  committer_.prepareRepo(*repo);
  head.repo = std::move(repo);
  const std::string localPath = bucket_.localPath().value_or("");

  auto key = head.repo->headBlobKeyWithVersion();
  if (!key && key.error().code() == ErrorCode::NotFound) {
    // One answer that it is absent proves nothing (a replica that lags, a
    // 404 on the way): asked once more before anything is made of it.
    LogInfo("the head of {} reads as absent; reading it again", bucket_.description());
    key = head.repo->headBlobKeyWithVersion();
  }
  if (!key) {
    if (!key.error().userInfoInt(Doze::kDamagedHeadKey) && key.error().code() != ErrorCode::NotFound) {
      LogError("failed to read head blob key for {}: {}", localPath, key.error().description());
      return std::unexpected(key.error());
    }
    if (key.error().userInfoInt(Doze::kDamagedHeadKey)) {
      LogError("the head of {} is damaged: {}", bucket_.description(), key.error().description());
    }
    VOG_TRYV(headNotRead(head, key.error(), countsAsJob));
    return head;
  }
  LogInfo("current head of {}: {}", localPath, key->head.description());
  auto commit = head.repo->commitForBlobKey(key->head);
  if (!commit && commit.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) {
    // A listing of the pack set that left the commit's pack out: listed again.
    LogWarn("head Commit {} for {} not found; listing its pack set again", key->head.description(),
            bucket_.description());
    head.repo->treesPackSet().forgetListing();
    commit = head.repo->commitForBlobKey(key->head);
  }
  if (commit) {
    LogInfo("found head commit {}", key->head.description());
    clearUnreadableHeadRecord();
    // An answer older than the head this computer wrote last is late.
    VOG_TRY(own, goOnFromOwnHead(head, key->head));
    if (own) return head;
    head.headBlobKey = key->head;
    head.headCommit = std::move(*commit);
    head.repo->startFrom(HeadBase{HeadBase::Kind::Read, key->head, {}, key->version});
    return head;
  }
  if (!isUnreadableCommit(commit.error())) {
    LogError("error reading head Commit {} for {}: {}", key->head.description(), bucket_.description(),
             commit.error().description());
    return std::unexpected(committer_.headCommitUnreadable(*head.repo, key->head, commit.error()));
  }
  LogError("head Commit {} for {} could not be read: {}", key->head.description(), bucket_.description(),
           commit.error().description());
  VOG_TRY(own, goOnFromOwnHead(head, key->head));
  if (own) {
    clearUnreadableHeadRecord();
    return head;
  }
  // The commit it names may be the newest of all, in a pack this job's
  // listing left out: the wait of an unreadable head, whatever the packs
  // hold.
  VOG_TRYV(headUnreadable(head, key->head, commit.error(), countsAsJob));
  return head;
}

Result<void> BucketCommitter::headNotRead(Head& head, const Error& why, bool countsAsJob) {
  // Where no head reads (absent, or damaged), what the destination holds
  // is told by ancestry alone: the tips of the folder's lines in its trees
  // packs. The head this computer wrote last, where it reaches every line:
  // the backup goes on from it at once. One line: going on from its tip
  // cuts nothing that is held, and the backup goes on at once. Several
  // lines, neither of which descends from the other: which one the head
  // named is not known, and the folder waits as an unreadable head before
  // one is gone on from. None, and no reflog entry: a first backup. None,
  // though the reflog has entries: the folder was backed up, and a listing
  // may have left its packs out; it waits too.
  VOG_TRY(tips, head.repo->heldCommitTips());
  const bool damaged = why.userInfoInt(Doze::kDamagedHeadKey).has_value();
  if (tips.empty()) {
    VOG_TRY(moved, head.repo->hasReflogEntries());
    if (!moved && !damaged) {
      LogInfo("no current head for {}", bucket_.localPath().value_or(""));
      head.repo->startFrom(HeadBase{HeadBase::Kind::None, std::nullopt});
      return {};
    }
    return headUnreadable(head, std::nullopt, why, countsAsJob);
  }
  const std::string what =
      damaged ? fmt::format("the head of folder {} arrived damaged at every read", folderWords())
              : fmt::format("the head of folder {} was not found at the destination, though the folder was backed up "
                            "before",
                            folderWords());
  VOG_TRY(own, goOnFromOwnHead(head, std::nullopt, &tips, what));
  if (own) {
    clearUnreadableHeadRecord();
    return {};
  }
  // A tip the reflog moved the head on from, to a commit the packs do not
  // show, is no line's newest: a listing that lags hides the rest.
  if (tips.tips().size() > 1 || tips.aTipWasMovedOnFrom()) {
    return headUnreadable(head, std::nullopt, why, countsAsJob, &tips);
  }
  return goOnFromTip(head, tips, what);
}

Result<void> BucketCommitter::headUnreadable(Head& head, const std::optional<BlobKey>& unreadableHead,
                                             const Error& why, bool countsAsJob, const HeldCommitTips* tips) {
  // What one job sees of a head proves nothing: a listing that leaves a
  // pack out, a replica that lags, damage on the way. A chain begun anew, or
  // a head moved back, on it would cut off the folder's history (and the
  // next cleanup would delete what only the cut commits hold); so the head
  // stays, and only where it has stayed unreadable through several backups
  // in a row is it taken as lost. No clock counts: one set ahead would end
  // the wait.
  const UnreadableHeadRecord record = unreadableHeadRecord();
  const Date now = head.repo->clock().currentDate();
  auto first = record.note(headText(unreadableHead), now, countsAsJob);
  if (!first) {
    if (LocalCacheFile::isNotARegularFileError(first.error())) return std::unexpected(first.error());
    LogError("failed to record the unreadable head of {} in {}: {}", bucket_.description(), record.path(),
             first.error().description());
    first = UnreadableHeadRecord::Sighting{now, 1};
  }
  // Told in the user's words: what the destination answered for the folder,
  // not the record's or the bucket's names (the log has those).
  const std::string since = UTCCalendar::descriptionOfDate(first->first);
  std::string thisTime;
  std::string lastingSince;
  if (unreadableHead) {
    const std::string what = fmt::format("the head of folder {} names commit {}, which could not be read",
                                         folderWords(), unreadableHead->sha1());
    thisTime = fmt::format("{} this time ({})", what, why.description());
    lastingSince = fmt::format("{} by any backup since {} ({})", what, since, why.description());
  } else if (why.userInfoInt(Doze::kDamagedHeadKey)) {
    thisTime = fmt::format("the head of folder {} arrived damaged at every read this time", folderWords());
    lastingSince = fmt::format("the head of folder {} arrived damaged at every backup since {}", folderWords(), since);
  } else {
    thisTime = fmt::format(
        "the head of folder {} was not found at the destination this time, though the folder was backed up before",
        folderWords());
    lastingSince = fmt::format(
        "the head of folder {} was not found at the destination by any backup since {}, though the folder was "
        "backed up before",
        folderWords(), since);
  }
  if (tips && tips->tips().size() > 1) {
    thisTime += fmt::format(", and the destination holds {} lines of the folder's backups, neither of which "
                            "descends from the other",
                            tips->tips().size());
  }
  if (!UnreadableHeadRecord::takenAsLost(*first)) {
    const std::string text = fmt::format(
        "{}; the folder was not backed up, and its head was left as it is. Backups try it again; the {}th backup "
        "in a row that cannot read it ({} so far) goes on from the backups of the folder that the destination holds",
        thisTime, UnreadableHeadRecord::kJobsBeforeTakenAsLost, std::max(first->jobs, 1));
    LogError("{} ({})", text, why.description());
    return fail(Error(Committer::errorDomain(), Committer::kErrorHeadUnreadable, text).withUnderlyingError(why));
  }
  LogError("the head of {} is taken as lost: {}", bucket_.description(), why.description());
  VOG_TRY(found, head.repo->heldCommitTips());
  if (unreadableHead && found.holds(unreadableHead->sha1())) {
    // Its pack set, listed again, holds it after all.
    LogInfo("found head commit {} once its pack set was listed again", unreadableHead->description());
    VOG_TRY(commit, head.repo->commitForBlobKey(*unreadableHead));
    head.headBlobKey = *unreadableHead;
    head.headCommit = std::move(commit);
    head.repo->startFrom(HeadBase{HeadBase::Kind::Read, *unreadableHead});
    clearUnreadableHeadRecord();
    return {};
  }
  VOG_TRYV(goOnFromTip(head, found, fmt::format("{}, and was taken as lost", lastingSince)));
  // The head as found is the one a move may write over unread.
  if (unreadableHead) head.repo->lostHeadWasFoundAs(*unreadableHead);
  return {};
}

Result<void> BucketCommitter::goOnFromTip(Head& head, const HeldCommitTips& tips, const std::string& what) {
  // A chain begun without a parent would leave every earlier backup off
  // the head: a line's tip takes its place, the user hears of it, and of
  // any other line, which stays at the destination.
  if (tips.empty()) {
    head.repair = fmt::format(
        "{}; no other backup of the folder is at the destination, and this backup starts its "
        "history anew",
        what);
    head.repo->startFrom(HeadBase{HeadBase::Kind::Lost, std::nullopt});
    LogError("{}", *head.repair);
    return {};
  }
  const HeldCommitTips::Tip& tip = tips.tips().front();
  VOG_TRY(key, BlobKey::createWithSHA1(tip.sha1, StorageType::S3, true, false));
  VOG_TRY(newest, head.repo->commitForBlobKey(key));
  // Which line is newest is told only where there is one, or where this
  // computer's own backups follow one of them: a count of backups, a date
  // or a name tells nothing (thinning shortens the newest line).
  std::string chosen;
  if (tips.tips().size() == 1) {
    chosen = "the newest backup of the folder at the destination";
  } else if (tips.newestKnown()) {
    chosen = "the newest of the lines that this computer's own backups follow";
  } else {
    chosen = fmt::format(
        "one of {} lines of the folder's backups at the destination (which of them is the newest cannot be told)",
        tips.tips().size());
  }
  head.repair = fmt::format("{}; this backup went on from {}, commit {} of {}", what, chosen, key.sha1(),
                            UTCCalendar::descriptionOfDate(newest.creationDate()));
  for (auto other = tips.tips().begin() + 1; other != tips.tips().end(); ++other) {
    *head.repair += fmt::format(
        "; commit {} of {}, the last of another line of its backups, stays at the destination (kept by the "
        "folder's recent history) and was not gone on from",
        other->sha1, UTCCalendar::descriptionOfDate(other->date));
  }
  // The head's move names only the tip gone on from: the move records each
  // other line's tip as rewritten into the new head, or the next cleanup
  // would delete what only that line holds.
  std::vector<BlobKey> others;
  for (auto other = tips.tips().begin() + 1; other != tips.tips().end(); ++other) {
    VOG_TRY(otherKey, BlobKey::createWithSHA1(other->sha1, StorageType::S3, true, false));
    others.push_back(std::move(otherKey));
  }
  head.headBlobKey = key;
  head.headCommit = std::move(newest);
  head.repo->startFrom(HeadBase{HeadBase::Kind::Lost, key, std::move(others)});
  LogError("{}", *head.repair);
  return {};
}

Result<SettledData> BucketCommitter::settledDataForHead(const Head& head) {
  BucketViewAdapter view(bucket_);
  auto parentDate = [&]() -> std::optional<Date> {
    if (!head.headCommit || !head.headCommit->parentCommitBlobKey()) return std::nullopt;
    auto parent = head.repo->commitForBlobKey(*head.headCommit->parentCommitBlobKey());
    if (!parent) {
      LogWarn("failed to read the parent of the head of {}: {}", bucket_.description(), parent.error().description());
      return std::nullopt;
    }
    return parent->creationDate();
  };
  return SettledData::forHead(view, head.headCommit, parentDate, committer_.currentDate());
}

Result<FilesReadAgain> BucketCommitter::calculateBytesToUpload() {
  VOG_TRYV(checkBucketUUID());
  VOG_TRY(head, openHead(false));
  RepoTreeSource source(*head.repo);
  BucketViewAdapter view(bucket_);
  std::optional<BlobKey> oldTreeBlobKey;
  if (head.headCommit) oldTreeBlobKey = head.headCommit->treeBlobKey();
  VOG_TRY(settled, settledDataForHead(head));
  CommitCalculator calculator(source, head.headCommit, oldTreeBlobKey, view, committer_, toDoFileWriter_,
                              std::move(settled));
  committer_.prepareCalculator(calculator);
  VOG_TRYV(calculator.calculate());
  return calculator.filesReadAgain();
}

Result<std::vector<CommitFailedFile>> BucketCommitter::commit() {
  VOG_TRYV(checkBucketUUID());
  const std::string localPath = bucket_.localPath().value_or("");
  struct stat st {};
  if (!bucket_.localMountPoint() && !localPath.empty() && ::lstat(localPath.c_str(), &st) == 0) {
    if (auto updated = bucket_.updateLocalMountPointWithTargetConnectionDelegate(&committer_); !updated) {
      LogError("error updating bucket's local mount point: {}", updated.error().description());
    }
  }
  if (bucket_.localMountPoint() && !isMountPointMounted(*bucket_.localMountPoint())) {
    LogDetail("mount point {} for path {} doesn't exist; skipping", *bucket_.localMountPoint(), localPath);
    return std::vector<CommitFailedFile>();
  }
  // Nothing is stored against an object list the folder may not trust.
  VOG_TRYV(committer_.readyObjectListsForUpload(bucket_));

  VOG_TRY(head, openHead(true));
  const ValidationLossRecord losses(bucket_.target().targetUUID(), bucket_.computerUUID().value_or(""),
                                    bucket_.bucketUUID().value_or(""));
  // What a validation found missing is stored again by this backup.
  if (auto again = losses.objectsToStoreAgain()) {
    head.repo->storeAgain(std::move(*again));
  } else {
    LogError("{}: {}", bucket_.description(), again.error().description());
  }
  // Told with whatever ends this backup: the head is put right only by a
  // backup that succeeds, so a failed one leaves the repair to be made (and
  // told) again.
  auto told = [&](const Error& error) -> Error {
    if (!head.repair || isStopRequest(error)) return error;
    return Error(Committer::errorDomain(), Committer::kErrorHeadUnreadable,
                 fmt::format("{}; then the backup failed: {}", *head.repair, error.description()))
        .withUnderlyingError(error);
  };
  auto settled = settledDataForHead(head);
  if (!settled) return fail(told(settled.error()));
  CommitGenerator generator(*head.repo, head.headBlobKey, head.headCommit, bucket_, committer_, std::move(*settled));
  committer_.prepareGenerator(generator);
  auto generated = generator.generateCommit();
  if (!generated) return fail(told(generated.error()));
  BlobKey newHead = *generated;
  filesReadAgain_ = generator.filesReadAgain();
  if (head.repo->objectsStoredAgain() > 0) {
    // The head need not move for them (the folder may not have changed).
    if (auto stored = head.repo->storeHeldObjects(); !stored) return fail(told(stored.error()));
    LogWarn("{}: stored again {} objects a validation found missing", bucket_.description(),
            head.repo->objectsStoredAgain());
  }
  // The walk is made: what it could store again is stored, whatever
  // becomes of the rest of the job.
  if (auto noted = losses.noteBackup(); !noted) {
    LogError("failed to record the backup of {} in {}: {}", bucket_.description(), losses.path(),
             noted.error().description());
  }
  if (head.repair) {
    // A folder that did not change keeps the commit it had without a head
    // move: the lost head is replaced here.
    if (auto moved = head.repo->setHeadBlobKey(newHead, false); !moved) return fail(told(moved.error()));
    clearUnreadableHeadRecord();
  }
  // A head another set-up moved on from this backup's commit is not
  // condensed from it: the new chain would leave that set-up's commit out.
  if (bucket_.storageType() != StorageType::Glacier && bps_.thinBackups() && !head.repo->headMovedOnByAnotherSetUp()) {
    auto condensed = condenseCommitsWithRepo(*head.repo, newHead);
    if (!condensed) return fail(told(condensed.error()));
    newHead = *condensed;
  }
  LogInfo("{}: backup: {}", bucket_.description(), newHead.description());

  // The backup was made: the repair is the folder's warning, not its failure.
  if (head.repair) committer_.folderWarning(bucket_, *head.repair);
  if (generator.oldTreeUnreadable()) {
    committer_.folderWarning(
        bucket_, fmt::format("the backup of folder {} that this one went on from (commit {}) holds a list of files "
                             "that cannot be read at the destination (damaged or missing there); this backup read "
                             "every file again and stored whatever the destination lacked, and went on from that "
                             "backup. Validating the destination finds what else is damaged",
                             folderWords(), head.headBlobKey ? head.headBlobKey->sha1() : std::string("none")));
  }
  return generator.commitFailedFiles();
}

Result<BlobKey> BucketCommitter::condenseCommitsWithRepo(Repo& repo, const BlobKey& headBlobKey) {
  if (committer_.isMainApplicationRunning()) {
    LogDebug("not condensing commits because {}.app is running", "Vog");
    return headBlobKey;
  }
  VOG_TRY(condensed, repo.condensedBlobKeyListForHead(headBlobKey));
  const std::vector<BlobKey>& kept = condensed.blobKeys;
  if (!condensed.isModified) {
    LogDetail("not condensing backups for {}", bucket_.description());
    return headBlobKey;
  }
  LogDetail("condensing backups for {}", bucket_.description());
  std::optional<BlobKey> previous;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    VOG_TRY(commit, repo.commitForBlobKey(*it));
    VOG_TRY(stored, repo.putCommit(Commit(commit, previous)));
    previous = stored;
  }
  if (!previous) return headBlobKey;
  VOG_TRYV(repo.setHeadBlobKey(*previous, true));
  LogDebug("condensed backups for {} from {} ({} commits) to {} ({} commits)", bucket_.description(),
           headBlobKey.description(), kept.size(), previous->description(), kept.size());
  return *previous;
}

}  // namespace vog
