/*
 * Chooses the backups that fit a target's budget, cuts the folders' commit chains to them and
 * deletes objects that nothing kept refers to. prepare reads the pack sizes and each folder's
 * commit list; enforcement then feeds commits to the usage calculator until the limit is met, with
 * each list's index as the number of commits kept. The order matters: mark, rewrite and confirm
 * the heads, mark the recent history, then delete, because an object left unmarked counts as
 * unreferenced. Registry callbacks stop a run through an atomic flag that is checked between
 * steps.
 */
#include "engine/BudgetEnforcer.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/TargetFactory.h"
#include "engine/Committer.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// Writes at most count keys, so one list can print either the whole old chain or only the front
// part that is kept.
std::string keyList(const std::vector<BlobKeyCommitPair>& pairs, std::size_t count) {
  std::string out = "(";
  for (std::size_t i = 0; i < count && i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += pairs[i].blobKey().description();
  }
  return out + ")";
}
}  // namespace

Result<std::unique_ptr<BudgetEnforcer>> BudgetEnforcer::create(const BackupParamSet& bps,
                                                               std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                               std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                               Committer& committer, TargetFactory* registry) {
  std::unique_ptr<BudgetEnforcer> enforcer(
      new BudgetEnforcer(bps, std::move(s3ObjectSet), std::move(s3GlacierObjectSet), committer, registry));
  VOG_TRYV(enforcer->prepare());
  return enforcer;
}

BudgetEnforcer::BudgetEnforcer(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                               std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Committer& committer,
                               TargetFactory* registry)
    : bps_(bps),
      targetUUID_(bps.target().targetUUID()),
      s3ObjectSet_(std::move(s3ObjectSet)),
      s3GlacierObjectSet_(std::move(s3GlacierObjectSet)),
      committer_(committer),
      registry_(registry),
      sleep_([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {
  // Registered before prepare reads anything, so a target changed or deleted during preparation is
  // noticed. If prepare fails, create destroys the object, and the destructor takes it off the
  // registry again.
  if (registry_) registry_->addChangeListener(*this);
}

BudgetEnforcer::~BudgetEnforcer() {
  if (registry_) registry_->removeChangeListener(*this);
}

// Returns a copy made under the lock, because the update callback can replace the target while a
// run is using it.
Target BudgetEnforcer::currentTarget() const {
  std::lock_guard<std::mutex> guard(targetLock_);
  return bps_.target();
}

// ---- registry and destination callbacks --------------------------------------

void BudgetEnforcer::targetFactoryTargetWasAdded(const Target&) {}

// Updates of other targets are told apart by UUID and ignored. Enforcement takes its limit once at
// the start, so a changed amount does not reach a run under way, while switching the budget off
// does. Switching it on again does not clear the flag.
void BudgetEnforcer::targetFactoryTargetWasUpdatedFrom(const Target&, const Target& newTarget) {
  if (newTarget.targetUUID() != targetUUID_) return;
  {
    std::lock_guard<std::mutex> guard(targetLock_);
    bps_.setTarget(newTarget);
  }
  if (!newTarget.budgetEnabled()) {
    LogInfo("budget no longer enabled; stop enforcing");
    stopEnforcingBudget_.store(true);
  }
}

void BudgetEnforcer::targetFactoryTargetWasDeleted(const Target& oldTarget) {
  if (oldTarget.targetUUID() != targetUUID_) return;
  LogInfo("target was deleted; stop enforcing");
  stopEnforcingBudget_.store(true);
}

// A stopped run must not hang in retries: the caller's error is replaced with AbortRequested and
// the retry is refused, so the operation fails as an abort and not with the transient error.
bool BudgetEnforcer::targetConnectionShouldRetryOnTransientError(Error& error) {
  if (!stopEnforcingBudget_.load()) return true;
  error = Error(errorDomain(), ErrorCode::AbortRequested, "abort requested");
  return false;
}

// ---- preparation --------------------------------------------------------------

Result<std::unique_ptr<Repo>> BudgetEnforcer::openRepo(const Bucket& bucket, bool withRepoDelegate) {
  // The committer is handed over as repo delegate only where a head is to be moved or deleted;
  // callers that just read pass false.
  VOG_TRY(repo, Repo::create(bucket, false, nullptr, nullptr, this, withRepoDelegate ? &committer_ : nullptr));
  committer_.prepareRepo(*repo);
  return repo;
}

Result<std::uint64_t> BudgetEnforcer::loadPacksSize(std::string_view glacierPrefix) {
  const Target target = currentTarget();
  VOG_TRY(connection, target.newConnection());
  // A path of "/" is dropped so that the result does not begin with two slashes. With computer
  // UUID U and the prefix "glacier/", "/" gives "/glacier/U/packsets/" and "/data" gives
  // "/data/glacier/U/packsets/".
  const std::string endpointPath = target.endpoint().path() == "/" ? std::string() : target.endpoint().path();
  return connection->sizeOfItemAtPath(
      fmt::format("{}/{}{}/packsets/", endpointPath, glacierPrefix, bps_.computerUUID().value_or("")), this);
}

Result<void> BudgetEnforcer::prepare() {
  VOG_TRY(packs, loadPacksSize(""));
  s3PacksSize_ = packs;
  VOG_TRY(glacierPacks, loadPacksSize("glacier/"));
  s3GlacierPacksSize_ = glacierPacks;
  // Built only after both pack sizes are loaded, as the constructor takes them.
  calculator_ = std::make_unique<S3UsageCalculator>(bps_, s3ObjectSet_, s3GlacierObjectSet_, s3PacksSize_,
                                                    s3GlacierPacksSize_, this);
  calculator_->setRepoPreparer([this](Repo& repo) { committer_.prepareRepo(repo); });

  const Target target = currentTarget();
  VOG_TRY(list, Bucket::bucketsWithTarget(target, bps_.computerUUID().value_or(""), false, this));
  if (!list.isComplete()) {
    // A folder left out would have all its objects counted as unreferenced.
    const auto& skipped = list.skippedBuckets.front();
    const std::string text = fmt::format(
        "the configuration of folder {} could not be read ({}); nothing was deleted", skipped.bucketUUID,
        skipped.error.description());
    LogError("{}", text);
    return fail(errorDomain(), kErrorIncompletePicture, text);
  }
  for (Bucket& bucket : list.buckets) {
    const std::string uuid = bucket.bucketUUID().value_or("");
    // These folders take no part in choosing commits, but enforcement marks every commit of theirs
    // before it deletes.
    if (bucket.storageType() != StorageType::S3 && bucket.storageType() != StorageType::S3Glacier) {
      LogDebug("budget enforcer skipping legacy-glacier folder {}", bucket.description());
      legacyGlacierBuckets_.push_back(std::move(bucket));
      continue;
    }
    VOG_TRY(repo, openRepo(bucket, false));
    auto head = repo->headBlobKey();
    // A folder without a head gets no commit list but still enters budgetBucketsByBucketUUID_,
    // which is how keepRecentHistory comes to keep its packed commits.
    if (!head && head.error().code() != ErrorCode::NotFound) return std::unexpected(head.error());
    if (head) {
      auto read = CommitList::create(*head, *repo);
      // Only an unreadable object is reported in these words; another error falls through to the
      // check below and is returned as it is.
      if (!read && Repo::isUnreadableObjectError(read.error())) {
        // Its newest backup is not there to be marked, in this job at least.
        if (read.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) {
          committer_.listingsShownLate(bucket, read.error().description());
        }
        const std::string text = fmt::format(
            "the newest backup of folder {} ({}), commit {}, cannot be read at the destination this time ({}); "
            "nothing was deleted, and the budget is applied once it reads or a backup goes on past it",
            bucket.bucketName().value_or(""), uuid, head->sha1(), read.error().description());
        LogError("{}", text);
        return fail(errorDomain(), kErrorIncompletePicture, text);
      }
      VOG_TRY(commitList, std::move(read));
      if (commitList.isTruncated()) {
        // What lies beyond the gap cannot be marked, so nothing may be deleted.
        const std::string text = fmt::format(
            "the backup history of folder {} ({}) cannot be read past commit {}, which is not at the destination "
            "(or not shown there yet); nothing was deleted. Once validations have found it missing before and "
            "after a backup, the backups are written again without it and the budget is applied",
            bucket.bucketName().value_or(""), uuid, commitList.missingCommitBlobKey()->sha1());
        LogError("{}", text);
        return fail(errorDomain(), kErrorIncompletePicture, text);
      }
      commitListsByBucketUUID_.insert_or_assign(uuid, std::move(commitList));
    }
    // Each UUID with a commit list gets its bucket here too, and the at lookups during enforcement
    // rely on that. The bucket is moved away, hence the copy of its UUID made above.
    budgetBucketsByBucketUUID_.insert_or_assign(uuid, std::move(bucket));
  }
  return {};
}

// ---- enforcement --------------------------------------------------------------

bool BudgetEnforcer::stopped() {
  if (!stopEnforcingBudget_.load()) return false;
  LogInfo("budget no longer enabled; stopping budget enforcement");
  return true;
}

// Asked before each older commit is picked, so a pause falls between commits. An error from the
// committer ends the enforcement before a head is moved.
Result<void> BudgetEnforcer::pauseIfNecessary() {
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

// Merges the folders' lists: each offers its first commit not yet taken, and the latest date wins.
// If folder P offers 5 March and Q offers 9 March, Q's is taken and P's stays on offer. The index
// is advanced here, so the caller finds the commit at index - 1 and must step back if it rejects
// it.
std::optional<std::pair<std::string, CommitList*>> BudgetEnforcer::findNextNewestCommit() {
  std::optional<std::pair<std::string, CommitList*>> best;
  std::optional<Date> bestDate;
  for (auto& [uuid, list] : commitListsByBucketUUID_) {
    if (list.index() >= list.count()) continue;
    const Date date = list.blobKeyCommitPairAtIndex(list.index()).commit().creationDate();
    if (!bestDate || !(date < *bestDate)) {  // equal dates: the later folder wins
      best = std::make_pair(uuid, &list);
      bestDate = date;
    }
  }
  if (best) best->second->incrementIndex();
  return best;
}

Result<void> BudgetEnforcer::enforceBudgetWithRetryOnTransientError(bool) {
  const Target target = currentTarget();
  const bool isAWS = AWSRegion::regionWithS3Endpoint(target.endpoint().absoluteString()).has_value();
  // A target whose budget is off gets a limit of one billion. Otherwise an AWS endpoint takes
  // budgetDollars and another endpoint budgetGB, and the calculator's figures are compared with
  // that number below.
  const double budget = !target.budgetEnabled() ? 1'000'000'000.0
                        : isAWS                  ? target.budgetDollars()
                                                 : static_cast<double>(target.budgetGB());
  const std::uint64_t objectsTotal = s3ObjectSet_ ? s3ObjectSet_->totalSize() : 0;
  const std::uint64_t glacierObjectsTotal = s3GlacierObjectSet_ ? s3GlacierObjectSet_->totalSize() : 0;
  LogInfo("calculating S3 and S3Glacier usage");
  LogInfo("S3 objects total:   {:15} bytes", objectsTotal);
  LogInfo("S3 packs total:     {:15} bytes", s3PacksSize_);
  LogInfo("S3 objects + packs: {:15} bytes", objectsTotal + s3PacksSize_);
  LogInfo("S3Glacier objects total:   {:15} bytes", glacierObjectsTotal);
  LogInfo("S3Glacier packs total:     {:15} bytes", s3GlacierPacksSize_);
  LogInfo("S3Glacier objects + packs: {:15} bytes", glacierObjectsTotal + s3GlacierPacksSize_);

  S3UsageCalculator& calc = *calculator_;
  // Newest commit of every folder: always kept.
  for (auto& [uuid, list] : commitListsByBucketUUID_) {
    if (stopped()) return {};
    if (list.count() == 0) continue;
    // The index becomes 1 whether or not the budget has room, so no folder is cut to nothing. A
    // failure to mark this commit returns before anything is rewritten or deleted.
    list.incrementIndex();
    const BlobKey& newest = list.newestBlobKey();
    if (auto pended = calc.pendSHA1sFromCommitBlobKey(newest, budgetBucketsByBucketUUID_.at(uuid)); !pended) {
      if (pended.error().code() == S3UsageCalculator::kErrorMissingObject) {
        LogError("missing object for head commit {} in {}: {}", newest.description(), uuid,
                 pended.error().description());
      }
      return pended;
    }
    calc.commitPendingSHA1s();
  }

  // If the newest commits alone exceed the limit, the loop over older ones is skipped and each
  // folder is cut to one commit.
  bool overBudget = calc.committedDollars() > budget;
  if (overBudget) {
    LogInfo("1 backup version per folder is already over budget; budget=${:.4f}, actual=${:.4f}", budget,
            calc.committedDollars());
  } else {
    LogInfo("total of latest commit from each bucket is {} S3 objects, {} S3Glacier objects, {} S3 bytes, {} "
            "S3Glacier bytes (${:.4f})",
            calc.s3SHA1s().size(), calc.s3GlacierSHA1s().size(), calc.committedS3Size(),
            calc.committedS3GlacierSize(), calc.committedDollars());
  }

  // Older commits, newest first across all folders, while the budget allows.
  while (!overBudget) {
    VOG_TRYV(pauseIfNecessary());
    if (stopped()) return {};
    auto next = findNextNewestCommit();
    if (!next) {
      LogInfo("no more commits to add; budget not reached");
      LogInfo("total {} S3 objects, {} S3Glacier objects, {} S3 bytes, {} S3Glacier bytes, (${:.4f}) is under budget "
              "${:.4f}",
              calc.s3SHA1s().size(), calc.s3GlacierSHA1s().size(), calc.committedS3Size(),
              calc.committedS3GlacierSize(), calc.committedDollars(), budget);
      break;
    }
    const std::string& uuid = next->first;
    CommitList& list = *next->second;
    const BlobKey key = list.blobKeyCommitPairAtIndex(list.index() - 1).blobKey();
    LogDetail("pending commit {} from bucket {} to calculator", key.description(), uuid);
    // Commits leave the history here for the budget only: one whose data
    // is missing costs that much less (the validation marks what is lost).
    if (auto pended = calc.pendSHA1sFromCommitBlobKey(key, budgetBucketsByBucketUUID_.at(uuid)); !pended) {
      const Error& error = pended.error();
      if (error.code() != S3UsageCalculator::kErrorMissingObject) return pended;
      // A commit or tree that cannot be read leaves objects unmarked.
      const std::string text = fmt::format(
          "the backup history of folder {} cannot be read at commit {} ({}); "
          "nothing was deleted",
          uuid, key.description(), error.description());
      LogError("{}", text);
      return fail(errorDomain(), kErrorIncompletePicture, text);
    }
    // With a limit of 10 and 7 committed, a commit that adds 2 gives 9 and is taken. If the next
    // one adds 2 as well, 11 is too much: its index is taken back and the loop ends for all
    // folders, even if an older commit would still fit. A cost equal to the limit is accepted.
    const double cost = calc.committedAndPendingDollars();
    LogInfo("with addition of commit, cost would be ${:.4f}", cost);
    if (cost > budget) {
      LogInfo("addition of commit {} would exceed budget of ${:.4f}; not adding it", key.description(), budget);
      // Its pending objects stay and are committed below: they are kept this run.
      list.decrementIndex();
      break;
    }
    calc.commitPendingSHA1s();
    LogInfo("added commit {} from bucket {}; new total: {} S3 objects, {} S3Glacier objects, {} S3 bytes, {} "
            "S3Glacier bytes",
            key.description(), uuid, calc.s3SHA1s().size(), calc.s3GlacierSHA1s().size(), calc.committedS3Size(),
            calc.committedS3GlacierSize());
  }

  // Rewrite every chain; each head move is read back before going on.
  for (auto& [uuid, list] : commitListsByBucketUUID_) {
    // All chains are rewritten before anything is deleted, so a failure in one folder leaves the
    // objects of every folder in place.
    VOG_TRYV(rewriteCommitList(list, budgetBucketsByBucketUUID_.at(uuid)));
  }
  // Stopping here leaves the shortened chains as they are and deletes none of the objects that
  // dropped out of them.
  if (stopped()) return {};

  for (const Bucket& bucket : legacyGlacierBuckets_) {
    VOG_TRY(repo, openRepo(bucket, false));
    auto head = repo->headBlobKey();
    if (!head) {
      if (head.error().code() == ErrorCode::NotFound) continue;
      return std::unexpected(head.error());
    }
    VOG_TRY(list, CommitList::create(*head, *repo));
    if (list.isTruncated()) {
      return fail(errorDomain(), kErrorIncompletePicture,
                  fmt::format("the backup history of folder {} cannot be read past commit {}; nothing was deleted",
                              bucket.bucketUUID().value_or(""), list.missingCommitBlobKey()->description()));
    }
    for (const BlobKey& key : list.commitBlobKeys()) VOG_TRYV(calc.pendSHA1sFromCommitBlobKey(key, bucket));
  }
  // Takes in the legacy folders' commits, which were pended without a cost check, before the
  // deletions ask which objects are in use.
  calc.commitPendingSHA1s();

  // After the rewrites, whose entries name the chains they cut.
  for (const auto& [uuid, bucket] : budgetBucketsByBucketUUID_) VOG_TRYV(keepRecentHistory(bucket));
  if (s3ObjectSet_) {
    // An object survives if the kept commits or the recent history name it. recentHistory_ holds
    // bare SHA-1s without a storage class, so the same set guards both object sets.
    VOG_TRYV(s3ObjectSet_->deleteObjectsNotReferenced(
        [&](const std::string& sha1) { return calc.s3SHA1s().contains(sha1) || recentHistory_.contains(sha1); }, this));
  }
  if (s3GlacierObjectSet_) {
    VOG_TRYV(s3GlacierObjectSet_->deleteObjectsNotReferenced(
        [&](const std::string& sha1) { return calc.s3GlacierSHA1s().contains(sha1) || recentHistory_.contains(sha1); },
        this));
  }
  LogInfo("finished applying budget to usage and deleting unreferenced objects");
  return {};
}

Result<void> BudgetEnforcer::rewriteCommitList(CommitList& list, const Bucket& bucket) {
  const std::string uuid = bucket.bucketUUID().value_or("");
  // The index counts the commits kept from the newest down, so a list kept whole needs no rewrite
  // and its head is not touched.
  if (list.index() == list.count()) {
    LogInfo("no change to commit list for bucket {}", uuid);
    return {};
  }
  VOG_TRY(repo, openRepo(bucket, true));
  if (list.index() == 0) {
    LogInfo("did not rewrite commits for bucket {}", uuid);
    return {};
  }
  const auto& pairs = list.blobKeyCommitPairs();
  std::optional<BlobKey> parent;
  // Goes from the oldest kept commit up to the newest, since each needs its parent's new key. With
  // 5 commits and index 3 it stores pairs 2, 1 and 0; pair 2 gets no parent, which is what cuts
  // off the two oldest.
  for (std::size_t i = list.index(); i-- > 0;) {
    VOG_TRY(stored, repo->putCommit(Commit(pairs[i].commit(), parent)));
    parent = stored;
  }
  const BlobKey& oldHead = pairs.front().blobKey();
  LogInfo("rewriting bucket {} from {} commits to {} commits; old head={}, new head={}", uuid, list.count(),
          list.index(), oldHead.description(), parent->description());
  LogInfo("old commits (reverse chronological): {}", keyList(pairs, pairs.size()));
  LogInfo("new commits (reverse chronological): {}", keyList(pairs, list.index()));
  // The rewrite replaces only the head its list was read from (a commit
  // lost at its top included).
  repo->startFrom(HeadBase::read(list.headBlobKey().value_or(oldHead)));
  VOG_TRYV(repo->setHeadBlobKey(*parent, true));
  // Deletion follows only a head the destination shows.
  VOG_TRY(readBack, repo->headBlobKey());
  if (!readBack.isEqualToBlobKey(*parent)) {
    return fail(errorDomain(), kErrorHeadNotConfirmed,
                fmt::format("head of folder {} reads {} after it was moved to {}; nothing was deleted", uuid,
                            readBack.description(), parent->description()));
  }
  return {};
}

// Adds to recentHistory_ what the commits named by recent reflog entries reach, so that backups
// just cut from a chain do not lose their objects in the same run. Each walk follows parent keys
// and collects every readable commit's tree along the way. A failure returned from here ends the
// run before the deletions.
Result<void> BudgetEnforcer::keepRecentHistory(const Bucket& bucket) {
  VOG_TRY(repo, openRepo(bucket, false));
  const std::string uuid = bucket.bucketUUID().value_or("");
  auto cannotBeRead = [&](const BlobKey& key, const Error& error) {
    const std::string text =
        fmt::format("the recent backup history of folder {} ({}) cannot be read at commit {} ({}); nothing was deleted",
                    bucket.bucketName().value_or(""), uuid, key.description(), error.description());
    LogError("{}", text);
    return fail(errorDomain(), kErrorIncompletePicture, text);
  };
  VOG_TRY(named, repo->recentReflogCommitBlobKeys(repo->clock().currentDate()));
  if (!commitListsByBucketUUID_.contains(uuid)) {
    // No head was read: nothing backed up yet, or a head there all along
    // that one answer missed, in a job whose reflog listing may leave
    // entries out as well. Every commit the trees packs hold is kept.
    VOG_TRY(packed, repo->packedCommits());
    for (const Repo::PackedCommit& commit : packed) {
      VOG_TRY(key, BlobKey::createWithSHA1(commit.sha1, StorageType::S3, true, false));
      named.push_back(std::move(key));
    }
  }
  for (const BlobKey& first : named) {
    std::optional<BlobKey> key = first;
    // A commit kept before had its ancestry kept with it.
    std::optional<Date> child;
    std::vector<BlobKey> above;
    // The SHA-1 goes in before the commit is read, so the object of an unreadable commit is kept
    // as well. A chain that loops also ends here, at the first SHA-1 it meets again.
    while (key && recentHistory_.insert(key->sha1()).second) {
      auto commit = repo->commitForBlobKey(*key);
      if (!commit) {
        // The chains the reflog names may have lost commits (validation
        // leaves those out of the chain): passed over, and what came before
        // one is kept where its reflog entries or the trees packs tell.
        // Another failure leaves the picture incomplete.
        if (!Repo::isUnreadableObjectError(commit.error())) return cannotBeRead(*key, commit.error());
        LogWarn("commit {}, which the reflog of {} reaches, cannot be read ({}); passing over it", key->sha1(), uuid,
                commit.error().description());
        // child is the creation date of the last commit this walk could read, and above holds the
        // keys it has been through, read or not; both tell commitsPast where the gap lies.
        auto past = repo->commitsPast(*key, child, above);
        if (!past) return cannotBeRead(*key, past.error());
        above.push_back(*key);
        // Every line kept: the others start walks of their own.
        for (std::size_t i = 1; i < past->size(); ++i) named.push_back((*past)[i]);
        key = past->empty() ? std::nullopt : std::optional<BlobKey>(past->front());
        continue;
      }
      above.push_back(*key);
      child = commit->creationDate();
      // Unlike an unreadable commit, an error here is not passed over: objects below the tree
      // would stay unmarked and be deleted as unreferenced.
      if (auto added = repo->addSHA1sForTreeBlobKey(commit->treeBlobKey(), recentHistory_, true); !added) {
        return cannotBeRead(*key, added.error());
      }
      key = commit->parentCommitBlobKey();
    }
  }
  return {};
}

// Returns nothing, so failures are only logged. If the repo cannot be opened, it ends before the
// delete and the head stays.
void BudgetEnforcer::deleteHeadForBucket(const Bucket& bucket) {
  auto repo = openRepo(bucket, true);
  if (!repo) {
    LogError("error creating repo: {}", repo.error().description());
    return;
  }
  if (auto deleted = (*repo)->deleteHeadBlobKey(); !deleted) {
    LogError("error deleting head for {}: {}", bucket.description(), deleted.error().description());
  }
}

}  // namespace vog
