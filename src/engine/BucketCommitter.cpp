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

}  // namespace

std::string BucketCommitter::folderWords() const {
  return fmt::format("{} ({})", bucket_.bucketName().value_or(""), bucket_.localPath().value_or(""));
}

Result<void> BucketCommitter::goOnFrom(Head& head, HeadBase base, int linkedPast) {
  head.headBlobKey = base.head;
  head.repo->startFrom(base);
  if (!base.head) return {};
  const BlobKey at = *base.head;
  auto commit = head.repo->commitForBlobKey(at);
  if (!commit && commit.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) {
    // A listing of the pack set that left the commit's pack out: listed again.
    LogWarn("head Commit {} for {} not found; listing its pack set again", at.description(), bucket_.description());
    head.repo->treesPackSet().forgetListing();
    commit = head.repo->commitForBlobKey(at);
  }
  if (commit) {
    LogInfo("found head commit {}", at.description());
    head.headCommit = std::move(*commit);
    return {};
  }
  if (!isUnreadableCommit(commit.error())) {
    LogError("error reading head Commit {} for {}: {}", at.description(), bucket_.description(),
             commit.error().description());
    return std::unexpected(committer_.headCommitUnreadable(*head.repo, at, commit.error()));
  }
  if (Repo::isDamagedObjectError(commit.error()) && linkedPast < kMaximumCommitsLinkedPast) {
    // Its bytes are damaged at the destination: that backup is lost, and
    // the chain goes on past it from the backup its move went on from.
    VOG_TRY(past, head.repo->commitsPast(at, std::nullopt, {}));
    HeadBase before;
    if (!past.empty()) before.head = past.front();
    before.shown = base.shown;
    before.replacesShown = base.shown && base.shown->isEqualToBlobKey(at);
    before.otherTips = base.otherTips;
    before.otherTips.push_back(at);
    if (!past.empty()) before.otherTips.insert(before.otherTips.end(), past.begin() + 1, past.end());
    const std::string lost = fmt::format(
        "the backup of folder {} that the head named, commit {}, is damaged at the destination and cannot be read: "
        "that backup is lost; this backup went on from {}, and the head names this backup now; every other backup "
        "stays as it was, and what the lost one held is restored from the backup before it or from this one",
        folderWords(), at.sha1(),
        before.head ? fmt::format("the backup before it, commit {}", before.head->sha1())
                    : std::string("no backup before it (none is held)"));
    head.repair = head.repair ? fmt::format("{}; {}", *head.repair, lost) : lost;
    LogError("{}", lost);
    return goOnFrom(head, std::move(before), linkedPast + 1);
  }
  if (base.shown && base.shown->isEqualToBlobKey(at) && !base.replacesShown) {
    // The head as read: known by name only where this computer's record or
    // the folder's reflog names it. A name nothing vouches for (a digit
    // changed at rest, a copy of another bucket) is a damaged head, once
    // the waits for a listing that shows the commit or its entry late are
    // over.
    VOG_TRY(known, headNamedElsewhere(head, at));
    if (!known) {
      return headNotRead(head,
                         Error(Repo::errorDomain(), ErrorCode::NotFound,
                               fmt::format("names commit {}, which the destination does not hold and which "
                                           "neither this computer's record nor the folder's reflog names",
                                           at.sha1())),
                         head.own, at);
    }
  }
  // Known by name, whatever reads now: the new commit descends from it, and
  // every file is read as a first backup would (the reads serve only to
  // tell what changed).
  LogError("head Commit {} for {} could not be read; going on from it, reading every file: {}", at.description(),
           bucket_.description(), commit.error().description());
  head.headCommitUnreadable = true;
  return {};
}

Result<bool> BucketCommitter::headNamedElsewhere(Head& head, const BlobKey& named) {
  auto namedNow = [&]() -> Result<bool> {
    if (const auto& record = head.repo->headsWritten()) {
      VOG_TRY(written, record->heads());
      for (const HeadsWritten::Written& entry : written) {
        if (entry.taken && entry.head.isEqualToBlobKey(named)) return true;
      }
    }
    VOG_TRY(logged, head.repo->namedHeads());
    return std::ranges::any_of(logged, [&](const BlobKey& key) { return key.isEqualToBlobKey(named); });
  };
  VOG_TRY(known, namedNow());
  std::chrono::milliseconds wait = std::chrono::seconds(2);
  for (int round = 0; !known && round < Repo::kHeadRereadsBeforeMove; ++round) {
    LogWarn("the head of {} names {}, which nothing else names yet; waiting {} s for listings that show it late",
            bucket_.description(), named.sha1(), wait.count() / 1000);
    head.repo->clock().sleepFor(wait);
    if (head.repo->clock().isStopRequested()) {
      return fail(Repo::errorDomain(), ErrorCode::AbortRequested, "stop requested");
    }
    wait *= 2;
    head.repo->treesPackSet().forgetListing();
    if (head.repo->commitForBlobKey(named)) return true;
    VOG_TRY(again, namedNow());
    known = again;
  }
  return known;
}

Result<BucketCommitter::Head> BucketCommitter::openHead() {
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
  if (!key && !key.error().userInfoInt(Doze::kDamagedHeadKey) && key.error().code() != ErrorCode::NotFound) {
    LogError("failed to read head blob key for {}: {}", localPath, key.error().description());
    return std::unexpected(key.error());
  }
  // The newest head this computer wrote that the destination took: where
  // the destination shows an ancestor of it, or nothing, it is what the
  // destination holds, shown late. And this computer's newest head write,
  // where no answer to it came.
  std::optional<HeadsWritten::Written> unanswered;
  if (const auto& record = head.repo->headsWritten()) {
    VOG_TRY(taken, record->lastTaken());
    head.own = std::move(taken);
    VOG_TRY(last, record->last());
    if (last && !last->taken && last->base) unanswered = std::move(last);
  }
  const std::optional<HeadsWritten::Written>& own = head.own;
  if (!key) {
    if (key.error().userInfoInt(Doze::kDamagedHeadKey)) {
      LogError("the head of {} is damaged: {}", bucket_.description(), key.error().description());
    }
    VOG_TRYV(headNotRead(head, key.error(), own, std::nullopt));
    return head;
  }
  LogInfo("current head of {}: {}", localPath, key->head.description());
  HeadBase base = HeadBase::read(key->head, key->version);
  if (own && own->head.sha1() != key->head.sha1()) {
    VOG_TRY(late, head.repo->ancestryOf(key->head, own->head));
    if (late == Repo::Ancestry::Older) {
      // A late answer: the destination took this computer's newer head.
      LogWarn(
          "the destination shows {} as the head of {}, an ancestor of {}, which this computer wrote last and "
          "the destination took: a late answer; going on from this computer's own head",
          key->head.sha1(), bucket_.description(), own->head.sha1());
      base.head = own->head;
      base.version = own->version;
    } else if (own->damaged && !head.repo->commitForBlobKey(key->head) && head.repo->commitForBlobKey(own->head)) {
      // This computer's last head write arrived damaged, and what is at
      // rest names no commit that reads: the damaged write, put right.
      LogWarn(
          "the head of {} names {}, which cannot be read; this computer's last head write, {}, arrived damaged: "
          "going on from it",
          bucket_.description(), key->head.sha1(), own->head.sha1());
      base.head = own->head;
      base.version.clear();
    } else {
      VOG_TRY(ownInChain, head.repo->isOlderHead(own->head, key->head));
      if (!ownInChain && late == Repo::Ancestry::Unknown) {
        // Whether the head read is older than this computer's own cannot be
        // told (a walk cut short), and this computer's is no ancestor of
        // it: this computer's line goes on, and the head read stays with
        // the folder's history (recorded as rewritten into the new head).
        LogWarn(
            "the destination shows {} as the head of {}; whether it is older than {}, which this computer wrote "
            "last and the destination took, cannot be told: going on from this computer's own head and keeping "
            "{} with the folder's history",
            key->head.sha1(), bucket_.description(), own->head.sha1(), key->head.sha1());
        base.head = own->head;
        base.version = own->version;
        base.otherTips.push_back(key->head);
      } else if (!ownInChain) {
        // The head read went on from another line (a set-up that wrote
        // over this computer's head): this computer's own last head is
        // recorded as rewritten into the new head, so that its line stays
        // with the folder's recent history.
        base.otherTips.push_back(own->head);
        head.ownLineKept = own->head;
      }
    }
  }
  if (unanswered && base.head && unanswered->base->isEqualToBlobKey(*base.head) &&
      !unanswered->head.isEqualToBlobKey(*base.head) && head.repo->commitForBlobKey(unanswered->head)) {
    // This computer's last head write went forward from the head gone on
    // from, and no answer to it came (a job stopped or killed after the
    // write, an answer lost): whether the destination holds it is told by
    // a write over its own version. Its commit reads, and descends from
    // the head read: going on from it cuts nothing either way.
    LogWarn("this computer's last head write of {}, {}, went unanswered; going on from it", bucket_.description(),
            unanswered->head.sha1());
    base.head = unanswered->head;
    base.version = head.repo->doze().headVersionFor(unanswered->head).value_or("");
    base.unanswered = true;
  }
  VOG_TRYV(goOnFrom(head, base));
  return head;
}

Result<void> BucketCommitter::headNotRead(Head& head, const Error& why,
                                          const std::optional<HeadsWritten::Written>& own,
                                          const std::optional<BlobKey>& replaced) {
  // Where no head reads (absent, or damaged, or naming nothing known), the
  // heads known by name are this computer's own, where the destination
  // took one, and those the folder's reflog names (a head is moved before
  // its entry is written): the backup goes on at once from the newest of
  // them, told by ancestry alone. A commit that no head write took and no
  // entry names (a job that ended before its head write) is no backup of
  // the folder. Nothing named at all: a first backup, where the head is
  // absent. A head replaced so stays with the folder's history (recorded
  // as rewritten into the new head).
  const bool damaged = replaced || why.userInfoInt(Doze::kDamagedHeadKey).has_value();
  // The base is chosen afresh here, among every head named.
  head.ownLineKept.reset();
  const std::string what =
      replaced  ? fmt::format("the head of folder {} {}", folderWords(), why.description())
      : damaged ? fmt::format("the head of folder {} arrived damaged at every read", folderWords())
                : fmt::format("the head of folder {} was not found at the destination", folderWords());
  std::vector<BlobKey> named;
  if (own) named.push_back(own->head);
  VOG_TRY(logged, head.repo->namedHeads());
  named.insert(named.end(), logged.begin(), logged.end());
  if (replaced) std::erase_if(named, [&](const BlobKey& key) { return key.isEqualToBlobKey(*replaced); });
  if (named.empty()) {
    if (damaged) {
      // It named something once: the lines the trees packs hold stand for it.
      VOG_TRY(tips, head.repo->heldCommitTips());
      return goOnFromTip(head, tips, what, replaced);
    }
    LogInfo("no current head for {}", bucket_.localPath().value_or(""));
    return goOnFrom(head, HeadBase{});
  }
  VOG_TRY(newest, head.repo->newestOf(named));
  // Lines neither of which descends from the other (two set-ups of this
  // computer): the one that holds this computer's own last head goes on;
  // the others stay (recorded with the move).
  std::size_t chosen = 0;
  if (own && newest.size() > 1) {
    for (std::size_t i = 0; i < newest.size(); ++i) {
      VOG_TRY(holds, head.repo->isOlderHead(own->head, newest[i]));
      if (newest[i].sha1() == own->head.sha1() || holds) {
        chosen = i;
        break;
      }
    }
  }
  HeadBase base{newest[chosen]};
  const bool ownHead = own && own->head.sha1() == newest[chosen].sha1();
  if (ownHead) base.version = own->version;
  for (std::size_t i = 0; i < newest.size(); ++i) {
    if (i != chosen) base.otherTips.push_back(newest[i]);
  }
  std::string from = ownHead ? "the backup of the folder this computer made last, which the destination took"
                             : "the newest backup of the folder that its reflog names";
  if (newest.size() > 1) {
    from = fmt::format(
        "one of {} lines of the folder's backups that neither descends from the other ({})", newest.size(),
        own ? "the one that holds this computer's own last backup" : "which of them is the newest cannot be told");
  }
  head.repair = fmt::format("{}; this backup went on from {}, commit {}, and the head names this backup now", what,
                            from, newest[chosen].sha1());
  for (const BlobKey& other : base.otherTips) {
    *head.repair += fmt::format(
        "; commit {}, the last of another line of its backups, stays at the destination "
        "(kept by the folder's recent history) and was not gone on from",
        other.sha1());
  }
  replacing(base, replaced);
  LogError("{}", *head.repair);
  return goOnFrom(head, std::move(base));
}

void BucketCommitter::replacing(HeadBase& base, const std::optional<BlobKey>& replaced) {
  // The head read is written over, and kept with the folder's history.
  if (!replaced) return;
  base.shown = *replaced;
  base.replacesShown = true;
  base.otherTips.push_back(*replaced);
}

Result<void> BucketCommitter::goOnFromTip(Head& head, const HeldCommitTips& tips, const std::string& what,
                                          const std::optional<BlobKey>& replaced) {
  // A chain begun without a parent would leave every earlier backup off
  // the head: a line's tip takes its place, the user hears of it, and of
  // any other line, which stays at the destination.
  if (tips.empty()) {
    head.repair = fmt::format(
        "{}; no other backup of the folder is at the destination, and this backup starts its "
        "history anew",
        what);
    LogError("{}", *head.repair);
    HeadBase none;
    replacing(none, replaced);
    return goOnFrom(head, std::move(none));
  }
  const HeldCommitTips::Tip& tip = tips.tips().front();
  VOG_TRY(key, BlobKey::createWithSHA1(tip.sha1, StorageType::S3, true, false));
  std::string chosen;
  if (tips.tips().size() == 1) {
    chosen = "the newest backup of the folder at the destination";
  } else {
    chosen = fmt::format(
        "one of {} lines of the folder's backups at the destination (which of them is the newest cannot be told)",
        tips.tips().size());
  }
  head.repair = fmt::format("{}; this backup went on from {}, commit {} of {}", what, chosen, key.sha1(),
                            UTCCalendar::descriptionOfDate(tip.date));
  HeadBase base{key};
  for (auto other = tips.tips().begin() + 1; other != tips.tips().end(); ++other) {
    *head.repair += fmt::format(
        "; commit {} of {}, the last of another line of its backups, stays at the destination (kept by the "
        "folder's recent history) and was not gone on from",
        other->sha1, UTCCalendar::descriptionOfDate(other->date));
    VOG_TRY(otherKey, BlobKey::createWithSHA1(other->sha1, StorageType::S3, true, false));
    base.otherTips.push_back(std::move(otherKey));
  }
  replacing(base, replaced);
  LogError("{}", *head.repair);
  return goOnFrom(head, std::move(base));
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
  VOG_TRY(head, openHead());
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
    if (auto updated =
            bucket_.updateLocalMountPointWithTargetConnectionDelegate(&committer_, committer_.metadataConnection());
        !updated) {
      LogError("error updating bucket's local mount point: {}", updated.error().description());
    }
  }
  if (bucket_.localMountPoint() && !isMountPointMounted(*bucket_.localMountPoint())) {
    LogDetail("mount point {} for path {} doesn't exist; skipping", *bucket_.localMountPoint(), localPath);
    return std::vector<CommitFailedFile>();
  }
  // Nothing is stored against an object list the folder may not trust.
  VOG_TRYV(committer_.readyObjectListsForUpload(bucket_));

  VOG_TRY(head, openHead());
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
  if (const auto& base = head.repo->headBase(); base && !base->shownIsHead()) {
    // The destination showed another head than the one gone on from (an
    // older one, or none): a folder that did not change keeps the commit it
    // had without a move, so its head is written here.
    if (auto moved = head.repo->setHeadBlobKey(newHead, false); !moved) return fail(told(moved.error()));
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
  if (head.ownLineKept && !head.headCommitUnreadable) {
    committer_.folderWarning(
        bucket_, fmt::format("the head of folder {} named a backup that does not go on from commit {}, the backup of "
                             "it this computer made last; this backup went on from the head, and commit {} stays at "
                             "the destination (kept by the folder's recent history)",
                             folderWords(), head.ownLineKept->sha1(), head.ownLineKept->sha1()));
  }
  if (head.headCommitUnreadable || generator.oldTreeUnreadable()) {
    std::string kept;
    if (head.ownLineKept) {
      kept = fmt::format(
          "; commit {}, this computer's own last backup of the folder, stays at the destination "
          "(kept by the folder's recent history)",
          head.ownLineKept->sha1());
    }
    committer_.folderWarning(
        bucket_,
        fmt::format("the backup of folder {} that this one went on from (commit {}) {}; this backup read every file "
                    "again and stored whatever the destination lacked, and went on from that backup{}. Validating "
                    "the destination finds what is damaged or missing",
                    folderWords(), head.headBlobKey ? head.headBlobKey->sha1() : std::string("none"),
                    head.headCommitUnreadable ? "could not be read at the destination (damaged or missing there, or "
                                                "not shown there yet)"
                                              : "holds a list of files that cannot be read at the destination "
                                                "(damaged or missing there)",
                    kept));
  }
  return generator.commitFailedFiles();
}

Result<BlobKey> BucketCommitter::condenseCommitsWithRepo(Repo& repo, const BlobKey& headBlobKey) {
  if (committer_.isMainApplicationRunning()) {
    LogDebug("not condensing commits because {}.app is running", "Vog");
    return headBlobKey;
  }
  auto read = repo.condensedBlobKeyListForHead(headBlobKey);
  if (!read && read.error().isErrorWithDomain(Repo::errorDomain(), Repo::kErrorHistoryNotWhole)) {
    // The backup is made; a chain with a commit that cannot be read now is
    // thinned by a later backup that reads it whole.
    LogWarn("not condensing backups for {}: {}", bucket_.description(), read.error().description());
    return headBlobKey;
  }
  VOG_TRY(condensed, std::move(read));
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
