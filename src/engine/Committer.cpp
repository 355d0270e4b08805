#include "engine/Committer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "destinations/TargetFactory.h"
#include "engine/BackedUpFolders.h"
#include "engine/BucketCommitter.h"
#include "engine/BucketValidator.h"
#include "engine/BudgetEnforcer.h"
#include "engine/CommitCalculator.h"
#include "engine/CommitGenerator.h"
#include "engine/FreshListingNote.h"
#include "engine/InProgress.h"
#include "engine/ObjectCleaner.h"
#include "engine/ObjectLayoutMigrator.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Commit.h"
#include "repository/LocalCacheFile.h"
#include "repository/Repo.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"
#include "repository/UserAndComputer.h"
#include "repository/VogSalt.h"

namespace vog {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "name (path)" of a folder, as the words of head moves and salts name it.
std::string headFolderShown(const Bucket& bucket) {
  const std::string uuid = bucket.bucketUUID().value_or("");
  const std::string name = bucket.bucketName().value_or(uuid);
  const std::string path = bucket.localPath().value_or("");
  return path.empty() ? name : fmt::format("{} ({})", name, path);
}

// The test-only variable VOG_TEST_ENFORCE_PAUSE_MS (milliseconds, digits
// only) shortens each of the enforce job's waits for the destination's
// listings to settle; anything else keeps the real waits.
Committer::LatencyPauses latencyPausesFromEnvironment() {
  Committer::LatencyPauses pauses;
  const char* text = std::getenv("VOG_TEST_ENFORCE_PAUSE_MS");
  if (text == nullptr || *text == '\0' || std::string_view(text).size() > 9 ||
      std::string_view(text).find_first_not_of("0123456789") != std::string_view::npos) {
    return pauses;
  }
  const double seconds = std::strtod(text, nullptr) / 1000.0;
  pauses.beforeListing = pauses.afterValidation = pauses.afterEnforcement = seconds;
  return pauses;
}

// "folder A (/path) is no longer at the destination and will not be backed
// up unless it is added again", or of several folders.
std::string foldersGoneText(const std::vector<std::pair<std::string, BackedUpFolders::Folder>>& folders) {
  std::vector<std::string> names;
  for (const auto& [uuid, folder] : folders) {
    const std::string& name = folder.name.empty() ? uuid : folder.name;
    names.push_back(folder.path.empty() ? name : fmt::format("{} ({})", name, folder.path));
  }
  std::ranges::sort(names);
  const bool one = names.size() == 1;
  const std::string list =
      one ? names.front() : fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "), names.back());
  return fmt::format("folder{} {} {} no longer at the destination and will not be backed up unless {} added again",
                     one ? "" : "s", list, one ? "is" : "are", one ? "it is" : "they are");
}

}  // namespace

Committer::Committer(BackupParamSet bps, CommitterDelegate& delegate)
    : bps_(std::move(bps)),
      delegate_(delegate),
      backupStartDate_(Date::now()),
      now_(steadySeconds),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }),
      latencyPauses_(latencyPausesFromEnvironment()) {
  lastIncompleteCommitTime_ = now();
}

Committer::~Committer() = default;

Date Committer::backupStartDate() const { return backupStartDate_; }
std::uint64_t Committer::transferred() const { return transferred_; }
std::uint64_t Committer::total() const { return total_; }
double Committer::now() const { return now_(); }
std::string Committer::computerUUID() const { return bps_.computerUUID().value_or(""); }
std::string Committer::computerPath() const {
  const std::string& endpointPath = bps_.target().endpoint().path();
  return fmt::format("{}/{}", endpointPath == "/" ? std::string() : endpointPath, computerUUID());
}

// ---- test hooks -------------------------------------------------------------

void Committer::setCheckpointThresholdsForTesting(std::uint64_t bytes, double seconds) {
  checkpointBytes_ = bytes;
  checkpointSeconds_ = seconds;
}
void Committer::setClockForTesting(std::function<double()> now, std::function<void(double)> sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
  clockOverridden_ = true;
  lastIncompleteCommitTime_ = now_();
}
void Committer::setRepoClockForTesting(RepoClock clock) { repoClock_ = std::move(clock); }
void Committer::setSupportsGlacierForTesting(std::optional<bool> supportsGlacier) {
  supportsGlacierOverride_ = supportsGlacier;
}
void Committer::setTargetRegistryForTesting(TargetFactory* registry) { targetRegistryOverride_ = registry; }
void Committer::setMainApplicationRunningForTesting(std::optional<bool> running) {
  mainApplicationRunningOverride_ = running;
}

void Committer::setWorkerCountForTesting(unsigned workerCount) { workerCount_ = workerCount; }
void Committer::setCommitDateForTesting(std::function<Date()> commitDate) { commitDate_ = std::move(commitDate); }

void Committer::prepareRepo(Repo& repo) const {
  if (repoClock_) repo.setClock(*repoClock_);
}
void Committer::prepareCalculator(CommitCalculator& calculator) const {
  if (clockOverridden_) calculator.setClockForTesting(now_, sleep_);
}
void Committer::prepareGenerator(CommitGenerator& generator) const {
  if (clockOverridden_) generator.setClockForTesting(now_, sleep_);
  generator.setWorkerCount(workerCount_);
  if (commitDate_) generator.setCommitDateForTesting(commitDate_);
  if (lstat_) generator.setLstatForTesting(lstat_);
  if (afterRead_) generator.setAfterReadForTesting(afterRead_);
}
bool Committer::isMainApplicationRunning() const {
  return mainApplicationRunningOverride_ ? *mainApplicationRunningOverride_ : AgentApp::myBackupAppIsRunning();
}

bool Committer::regionSupportsGlacier() const {
  if (supportsGlacierOverride_) return *supportsGlacierOverride_;
  auto region = AWSRegion::regionWithS3Endpoint(bps_.target().endpoint().absoluteString());
  return region && region->supportsGlacier();
}

// ---- jobs -------------------------------------------------------------------

Result<void> Committer::checkTargetIdentity() const {
  // Both name folders of the cache and of the destination.
  VOG_TRYV(UUIDShape::check(bps_.target().targetUUID(), "destination UUID", errorDomain()));
  return UUIDShape::check(computerUUID(), "computer UUID", errorDomain());
}

Result<void> Committer::commit() {
  const VogSalt::JobScope saltScope;
  VOG_TRYV(toDoFileWriter_.truncate());
  errorsByBucketUUID_.clear();
  notesByBucketUUID_.clear();
  metadataConnection_.reset();
  metadataUnproven_.reset();
  metadataUnprovenCount_ = 0;
  transferred_ = 0;
  total_ = 0;
  return internalCommit();
}

Result<void> Committer::enforce() {
  if (isMainApplicationRunning()) {
    return fail(errorDomain(), ErrorCode::AbortRequested,
                fmt::format("{} is running; aborting commit rewrite", "Vog"));
  }
  VOG_TRYV(checkTargetIdentity());
  const VogSalt::JobScope saltScope;
  const Target& target = bps_.target();
  VOG_TRYV(delegate_.committerStatusMessageDidChange(
      fmt::format("Validating backup data at {}", target.endpointDisplayName())));
  // Validation and budget rewrites store new commits.
  VOG_TRYV(confirmSalt());
  const bool reload = std::getenv("SKIP_CACHE_RELOAD") == nullptr;
  VOG_TRYV(loadS3ObjectSetsWithForceCacheReload(reload, reload));
  VOG_TRY(list, Bucket::bucketsWithTarget(target, computerUUID(), false, this));
  buckets_ = std::move(list.buckets);
  if (std::getenv("SKIP_VALIDATE") == nullptr) {
    VOG_TRYV(validateBuckets(buckets_));
    LogDetail("sleeping for 30 seconds to avoid latency problems");
    VOG_TRYV(waitForListingsToSettle(latencyPauses_.afterValidation));
  } else {
    LogDebug("skipping validate phase");
  }
  VOG_TRYV(delegate_.committerStatusMessageDidChange(
      target.budgetEnabled() ? fmt::format("Enforcing budget on backup data at {}", target.endpointDisplayName())
                             : fmt::format("Removing unreferenced objects at {}", target.endpointDisplayName())));
  TargetFactory* registry =
      targetRegistryOverride_ ? *targetRegistryOverride_ : &TargetFactory::sharedTargetFactory();
  VOG_TRY(enforcer, BudgetEnforcer::create(bps_, s3ObjectSet_, s3GlacierObjectSet_, *this, registry));
  enforcer->setSleepForTesting(sleep_);
  VOG_TRYV(enforcer->enforceBudgetWithRetryOnTransientError(true));
  LogDetail("sleeping for 30 seconds to avoid latency problems");
  VOG_TRYV(waitForListingsToSettle(latencyPauses_.afterEnforcement));
  return {};
}

Result<void> Committer::validateBuckets(const std::vector<Bucket>& buckets) {
  const std::string endpointName = bps_.target().endpointDisplayName();
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& bucket = buckets[i];
    const std::string name = bucket.bucketName().value_or("");
    LogDetail("validating backup data of {} ({} of {})", name, i + 1, buckets.size());
    VOG_TRYV(delegate_.committerStatusMessageDidChange(
        fmt::format("Validating backup data of {} at {}", name, endpointName)));
    BucketValidator validator(bps_, s3ObjectSet_, s3GlacierObjectSet_, bucket, *this);
    validator.setSleepForTesting(sleep_);
    VOG_TRYV(validator.validate());
  }
  return {};
}

Result<void> Committer::removeUnreferencedObjects() {
  const std::string endpoint = HTTPRedaction::redactedURL(bps_.target().endpoint().absoluteString());
  const VogSalt::JobScope saltScope;
  auto removed = [&]() -> Result<void> {
    VOG_TRYV(checkTargetIdentity());
    // Trees read under another salt would not decrypt, and what they
    // reference would look unreferenced.
    VOG_TRYV(confirmSalt());
    VOG_TRYV(loadS3ObjectSetsWithForceCacheReload(false, false));
    VOG_TRYV(delegate_.committerStatusMessageDidChange(
        fmt::format("Removing unreferenced objects at {}", bps_.target().endpointDisplayName())));
    LogInfo("removing unreferenced objects at {}", endpoint);
    ObjectCleaner cleaner(bps_, s3ObjectSet_, s3GlacierObjectSet_, delegate_, this);
    cleaner.setRepoPreparer([this](Repo& repo) { prepareRepo(repo); });
    return cleaner.removeUnreferencedObjects();
  }();
  if (removed) {
    LogInfo("removed unreferenced objects at {}", endpoint);
  } else {
    LogError("error while removing unreferenced objects at {}: {}", endpoint, removed.error().description());
  }
  return removed;
}

Result<void> Committer::reset() {
  VOG_TRYV(checkTargetIdentity());
  const std::string dir = InProgress::inProgressDirForTargetUUID(bps_.target().targetUUID(), computerUUID());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  LogDetail("deleting {}", dir);
  if (auto removed = InProgress::removeTree(dir); !removed) {
    return fail(FileManagerAdditions::kFileErrorDomain, ErrorCode::General,
                fmt::format("failed to delete {}: {}", dir, removed.error().description()));
  }
  return {};
}

Result<void> Committer::internalCommit() {
  VOG_TRYV(checkTargetIdentity());
  const Target& target = bps_.target();
  const std::string cu = computerUUID();

  InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(target.targetUUID(), cu);

  if (regionSupportsGlacier()) VOG_TRYV(putGlacierLifecyclePolicy());
  VOG_TRYV(waitWhilePaused());
  // Before anything is stored: a stale local salt would encrypt every new
  // object under a key the destination's salt cannot give back.
  const std::uint64_t saltsPutBack = VogSalt::saltsPutBack();
  VOG_TRYV(confirmSalt());
  saltPutBack_ = VogSalt::saltsPutBack() != saltsPutBack;

  VOG_TRY(list, Bucket::bucketsWithTarget(target, cu, false, this));
  buckets_ = std::move(list.buckets);
  unloadedBuckets_ = std::move(list.skippedBuckets);
  VOG_TRYV(findBackedUpFoldersNoLongerListed());

  // A cached object list of an emptied destination names objects that are
  // gone: trusting it would skip storing them and report success. So may
  // the list of a destination where a folder has no head (its set may have
  // been deleted). A list read afresh while the same folders had no head,
  // and not removed or replaced since, spares the listing here; a folder
  // without a head that is backed up has it read afresh before it stores
  // anything (readyObjectListsForUpload).
  const FreshListingNote note(target.targetUUID(), cu, objectListPaths());
  VOG_TRY(vouched, note.take());
  const bool reload = saltPutBack_ || !std::ranges::includes(vouched, headlessFolders_);
  if (reload && destinationEmptied_) {
    LogWarn("the destination lost this computer's backups ({}); reading its object list afresh",
            saltPutBack_ ? "its salt had to be put back" : "a folder backed up before has no head there");
  } else if (reload) {
    LogInfo("a folder to back up has no head at the destination; reading its object list afresh");
  } else if (!headlessFolders_.empty()) {
    LogInfo(
        "the object list was read afresh while the folders without a head at the destination had none "
        "already; reading it again only before one of them is backed up");
  }
  // Only an emptied destination waits for its listings to settle: a
  // folder's first backup is no sign that anything was deleted.
  listedAfresh_ = reload;
  listingFailure_.reset();
  VOG_TRYV(prepareObjectSetLoad(reload && destinationEmptied_));
  if (auto loaded = loadObjectSets(reload); !loaded) {
    if (!reload || isStopRequest(loaded.error()) || LocalCacheFile::isNotARegularFileError(loaded.error())) {
      return std::unexpected(loaded.error());
    }
    // Tried twice. The folders that trust the cached lists are backed up
    // with them; those that may not fail, each by name.
    LogError("listing the objects at the destination failed again: {}; going on with the cached object list",
             loaded.error().description());
    listedAfresh_ = false;
    listingFailure_ = loaded.error();
    VOG_TRYV(loadCachedObjectSets(loaded.error()));
  }
  // Lists not read afresh vouch for no folder in a note.
  listedLists_ = listingFailure_ ? std::nullopt : note.listIdentities();

  if (auto updated = updateS3ComputerInfo(); !updated) {
    LogError("error updating computerinfo: {}", updated.error().description());
  }

  bucketCommitters_.clear();
  for (const Bucket& bucket : buckets_) {
    if (bucket.skipDuringBackup()) {
      LogDetail("skipping archived folder {}", bucket.bucketName().value_or(""));
      continue;
    }
    bucketCommitters_.push_back(std::make_unique<BucketCommitter>(bps_, bucket, s3ObjectSet_, s3GlacierObjectSet_,
                                                                  *this, toDoFileWriter_));
  }

  Result<void> result = calculate();
  if (result) result = createCommit();
  if (result) result = metadataWritesProven();
  LogDebug("calculate and createCommit returned {}", result ? "YES" : "NO");
  noteFreshListing(note);
  InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(target.targetUUID(), cu);
  return result;
}

std::vector<std::string> Committer::objectListPaths() const {
  std::vector<std::string> paths{TargetObjectSet::cachePathFor(bps_.target(), StorageType::S3, computerUUID())};
  if (regionSupportsGlacier()) {
    paths.push_back(TargetObjectSet::cachePathFor(bps_.target(), StorageType::S3Glacier, computerUUID()));
  }
  return paths;
}

void Committer::noteFreshListing(const FreshListingNote& note) const {
  // A folder whose head this job moved may lose it again with its set; the
  // list then says nothing about what went.
  std::set<std::string> stillHeadless;
  std::ranges::set_difference(headlessFolders_, headsWritten_, std::inserter(stillHeadless, stillHeadless.end()));
  if (stillHeadless.empty() || !listedLists_) return;
  if (note.listIdentities() != listedLists_) {
    LogInfo("the object list was removed or replaced during the job; not noting it as read afresh");
    return;
  }
  if (auto written = note.write(*listedLists_, stillHeadless); !written) {
    LogError("failed to write {}: {}", note.path(), written.error().description());
  }
}

Result<void> Committer::findBackedUpFoldersNoLongerListed() {
  const std::string cu = computerUUID();
  unlistedFolders_.clear();
  misListedFolders_.clear();
  destinationEmptied_ = saltPutBack_;
  headlessFolders_.clear();
  headsWritten_.clear();
  setVanished_ = false;
  backedUpFolders_.emplace(bps_.target().targetUUID(), cu);
  VOG_TRYV(backedUpFolders_->load());
  VOG_TRY(connection, bps_.target().newConnection());
  if (!backedUpFolders_->isWhole()) VOG_TRYV(recordFoldersBackedUpAtDestination(*connection));
  // Every folder in the record had a head when it was recorded. A folder
  // about to be backed up without a head there (its first backup, or its
  // set was deleted, whoever put the salt back and whatever the record
  // says) must not skip an object because the cached list names it. One
  // request per folder, once a job.
  std::set<std::string> looked;
  for (const auto& [uuid, folder] : backedUpFolders_->folders()) looked.insert(uuid);
  std::set<std::string> toBackUp;
  for (const Bucket& bucket : buckets_) {
    if (!bucket.skipDuringBackup()) toBackUp.insert(bucket.bucketUUID().value_or(""));
  }
  looked.insert(toBackUp.begin(), toBackUp.end());
  if (looked.empty()) return {};
  std::set<std::string> headless;
  for (const std::string& uuid : looked) {
    if (!UUIDShape::isUUID(uuid)) continue;
    VOG_TRY(hasHead, connection->fileExistsAtPath(
                         fmt::format("{}/bucketdata/{}/refs/heads/master", computerPath(), uuid), nullptr, this));
    if (hasHead) continue;
    headless.insert(uuid);
    if (toBackUp.contains(uuid)) headlessFolders_.insert(uuid);
    if (const auto recorded = backedUpFolders_->folders().find(uuid); recorded != backedUpFolders_->folders().end()) {
      LogWarn("folder {} ({}) was backed up here before and has no head at the destination", recorded->second.name,
              uuid);
    }
  }
  std::erase_if(headless, [&](const std::string& uuid) { return !backedUpFolders_->folders().contains(uuid); });

  std::set<std::string> listed;
  for (const Bucket& bucket : buckets_) listed.insert(bucket.bucketUUID().value_or(""));
  for (const Bucket::SkippedBucket& unloaded : unloadedBuckets_) listed.insert(unloaded.bucketUUID);
  std::vector<std::pair<std::string, BackedUpFolders::Folder>> unlisted;
  for (const auto& [uuid, folder] : backedUpFolders_->folders()) {
    if (!listed.contains(uuid)) unlisted.emplace_back(uuid, folder);
  }
  if (unlisted.empty()) {
    destinationEmptied_ = destinationEmptied_ || !headless.empty();
    headlessFolders_.insert(headless.begin(), headless.end());
    return {};
  }
  // A folder deleted from this computer keeps its configuration among the
  // deleted ones; it is forgotten (its head may have been removed since).
  // So is a record line whose path is backed up under another UUID (a
  // damaged UUID, or the folder set up again): that path is not left out.
  // A folder whose configuration a direct read still finds was left out of
  // a damaged listing: it fails and stays expected. Any other was lost at
  // the destination, and fails the job once.
  VOG_TRY(deletedUUIDs, connection->bucketUUIDsForComputerUUID(cu, true, this));
  const std::set<std::string> deleted(deletedUUIDs.begin(), deletedUUIDs.end());
  std::map<std::string, std::string> listedPaths;
  for (const Bucket& bucket : buckets_) {
    if (bucket.localPath() && !bucket.localPath()->empty()) {
      listedPaths.emplace(*bucket.localPath(), bucket.bucketUUID().value_or(""));
    }
  }
  for (auto& [uuid, folder] : unlisted) {
    if (deleted.contains(uuid)) {
      LogInfo("folder {} ({}) was deleted; no longer expecting it at the destination", folder.name, uuid);
      backedUpFolders_->remove(uuid);
      headless.erase(uuid);
      continue;
    }
    if (const auto other = listedPaths.find(folder.path); other != listedPaths.end()) {
      LogWarn("folder {} ({}) is recorded as {} and backed up as {}; no longer expecting {}", folder.name, folder.path,
              uuid, other->second, uuid);
      backedUpFolders_->remove(uuid);
      headless.erase(uuid);
      continue;
    }
    // A folder recorded from its backups alone is named by its
    // configuration, which is read whole for that.
    Result<void> configuration;
    if (folder.name.empty()) {
      configuration = namedByConfiguration(*connection, uuid, folder);
    } else if (auto read = connection->bucketPlistDataForComputerUUID(cu, uuid, false, this); !read) {
      configuration = std::unexpected(read.error());
    }
    if (!configuration && configuration.error().code() == ErrorCode::NotFound) {
      unlistedFolders_.emplace_back(std::move(uuid), std::move(folder));
      continue;
    }
    const std::string name = folder.name.empty() ? uuid : folder.name;
    const std::string shown = folder.path.empty() ? name : fmt::format("{} ({})", name, folder.path);
    const std::string text =
        configuration ? fmt::format(
                            "folder {} was left out of the destination's list of folders though its configuration "
                            "is there (a damaged listing); it was not backed up and is looked for again next time",
                            shown)
                      : fmt::format(
                            "folder {} was left out of the destination's list of folders and its configuration "
                            "could not be read ({}); it was not backed up and is looked for again next time",
                            shown, configuration.error().description());
    misListedFolders_.emplace_back(uuid, text);
  }
  destinationEmptied_ = destinationEmptied_ || !headless.empty();
  headlessFolders_.insert(headless.begin(), headless.end());
  // The whole set went when no folder still recorded kept its head.
  setVanished_ = !unlistedFolders_.empty() &&
                 (saltPutBack_ || std::ranges::all_of(backedUpFolders_->folders(), [&](const auto& recorded) {
                    return headless.contains(recorded.first);
                  }));
  return {};
}

Result<void> Committer::recordFoldersBackedUpAtDestination(TargetConnection& connection) {
  // Only this computer writes its folders' heads and reflogs: every folder
  // with either at the destination was backed up here, whether the list of
  // folders shows it or not. Listing them costs a request per thousand
  // objects there, paid only when the record cannot be trusted; once saved
  // whole again, the record spares it.
  const std::string bucketData = fmt::format("{}/bucketdata/", computerPath());
  VOG_TRY(paths, connection.pathsWithPrefix(bucketData, this));
  std::map<std::string, const Bucket*> listed;
  for (const Bucket& bucket : buckets_) listed.emplace(bucket.bucketUUID().value_or(""), &bucket);
  std::set<std::string> found;
  for (const std::string& path : paths) {
    if (!path.starts_with(bucketData)) continue;
    const std::string_view rest = std::string_view(path).substr(bucketData.size());
    const std::string_view uuid = rest.substr(0, rest.find('/'));
    if (uuid.size() < rest.size() && UUIDShape::isUUID(uuid)) found.emplace(uuid);
  }
  std::size_t recorded = 0;
  for (const std::string& uuid : found) {
    if (backedUpFolders_->folders().contains(uuid)) continue;
    // Named as the list shows it; a folder it leaves out is named once its
    // configuration is read.
    const auto bucket = listed.find(uuid);
    if (bucket == listed.end()) {
      backedUpFolders_->add(uuid, "");
    } else {
      backedUpFolders_->add(uuid, bucket->second->bucketName().value_or(""), bucket->second->localPath().value_or(""));
    }
    ++recorded;
  }
  LogInfo("this computer's record of the folders it backed up to {} was missing or damaged; {} folder{} with backups "
          "there recorded again",
          bps_.target().endpointDisplayName(), recorded, recorded == 1 ? "" : "s");
  return {};
}

Result<void> Committer::namedByConfiguration(TargetConnection& connection, const std::string& uuid,
                                             BackedUpFolders::Folder& folder) {
  const std::string cu = computerUUID();
  VOG_TRY(password, AppKeychain::shared().encryptionPasswordForS3BucketName(
                        Bucket::encryptionPasswordNameForTarget(bps_.target()), cu));
  VOG_TRY(bucket, Bucket::bucketWithTarget(bps_.target(), connection, cu, uuid, password, false, this));
  folder.name = bucket.bucketName().value_or("");
  folder.path = bucket.localPath().value_or("");
  backedUpFolders_->add(uuid, folder.name, folder.path);
  return {};
}

std::string Committer::unlistedFoldersText() const {
  const std::string told = foldersGoneText(unlistedFolders_);
  if (!setVanished_) return told;
  const std::string destination = bps_.target().endpointDisplayName();
  if (saltPutBack_) {
    return fmt::format(
        "the salt of this computer at {} was gone and had to be put back: its backup set was "
        "deleted or lost; {}",
        destination, told);
  }
  return fmt::format("the backup set of this computer at {} was deleted or lost: {}", destination, told);
}

void Committer::saveBackedUpFolders() {
  if (!backedUpFolders_) return;
  if (auto saved = backedUpFolders_->saveIfChanged(); !saved) {
    LogError("failed to write {}: {}", backedUpFolders_->path(), saved.error().description());
  }
}

Result<void> Committer::putGlacierLifecyclePolicy() {
  VOG_TRY(s3, bps_.target().s3());
  // The rule lives in the S3 bucket, the endpoint path's first component; it
  // covers the "glacier/" folder under the rest of that path.
  VOG_TRY(lifecycleTarget, S3Service::glacierLifecycleTargetForEndpointPath(bps_.target().endpoint().path()));
  VOG_TRY(contains, s3->containsLifecyclePolicyWithId(kGlacierLifecyclePolicyId, lifecycleTarget.bucketName, this,
                                                      lifecycleTarget.prefix));
  if (contains) return {};
  const std::vector<std::string> prefixes{lifecycleTarget.prefix};
  return s3->putGlacierLifecyclePolicyWithId(kGlacierLifecyclePolicyId, prefixes, lifecycleTarget.bucketName, 0, this);
}

Result<void> Committer::waitForListingsToSettle(double seconds) {
  // The owner is asked about once a second, so that a stop request ends the
  // wait at once instead of being lost in it; whether it says paused does
  // not matter while nothing is done.
  for (double left = seconds; left > 0; left -= 1.0) {
    VOG_TRYV(delegate_.committerPauseRequested());
    sleep_(std::min(1.0, left));
  }
  return {};
}

Result<void> Committer::waitWhilePaused() {
  VOG_TRY(answer, delegate_.committerPauseRequested());
  bool reported = false;
  while (answer.paused) {
    if (!reported) {
      LogDetail("paused: {}", answer.pauseReason);
      VOG_TRYV(delegate_.committerStatusMessageDidChange(answer.pauseReason));
      reported = true;
    }
    sleep_(1.0);
    VOG_TRY(next, delegate_.committerPauseRequested());
    answer = std::move(next);
  }
  return {};
}

Result<void> Committer::confirmSalt() {
  // Every repository of the job asks for the salt again; the job's scope
  // keeps that to this one comparison with the destination.
  VOG_TRY(salt, VogSalt(bps_.target(), computerUUID()).saltWithTargetConnectionDelegate(this));
  jobSalt_ = std::move(salt);
  saltHeldAtHeadMove_ = false;
  saltHeldAfterHeadWrite_ = false;
  return {};
}

Result<void> Committer::runObjectLayoutMigration() {
  const std::int32_t type = bps_.target().targetType();
  if (type != kTargetSFTP && type != kTargetDropbox) return {};
  auto migrator = ObjectLayoutMigrator::newMigratorForTargetType(type);
  if (!migrator) return {};
  return migrator->migrate(bps_.target(), computerUUID(), this, delegate_, bps_.targetUID(), bps_.targetGID());
}

Result<std::shared_ptr<TargetObjectSet>> Committer::loadObjectSet(StorageType storageType, bool force) {
  auto set = TargetObjectSet::create(bps_.target(), storageType, computerUUID(), force, this);
  // A cached list that cannot be read is listed afresh, and a listing that
  // failed is tried once more, forced or not; one that is not a regular
  // file was put there by someone else, and is told.
  if (!set && !isStopRequest(set.error()) && !LocalCacheFile::isNotARegularFileError(set.error())) {
    if (force) {
      LogWarn("listing the objects at the destination failed: {}; listing them again", set.error().description());
    }
    set = TargetObjectSet::create(bps_.target(), storageType, computerUUID(), true, this);
  }
  if (!set) return std::unexpected(set.error());
  return std::shared_ptr<TargetObjectSet>(std::move(*set));
}

Result<void> Committer::loadS3ObjectSetsWithForceCacheReload(bool force, bool waitForListings) {
  VOG_TRYV(prepareObjectSetLoad(force && waitForListings));
  return loadObjectSets(force);
}

Result<void> Committer::prepareObjectSetLoad(bool waitForListings) {
  const std::string status = fmt::format("Caching object list for {}", bps_.target().endpointDisplayName());
  VOG_TRYV(delegate_.committerStatusMessageDidChange(status));
  VOG_TRYV(runObjectLayoutMigration());
  VOG_TRYV(delegate_.committerStatusMessageDidChange(status));
  if (waitForListings) VOG_TRYV(waitForListingsToSettle(latencyPauses_.beforeListing));
  return {};
}

Result<void> Committer::loadObjectSets(bool force) {
  VOG_TRY(objects, loadObjectSet(StorageType::S3, force));
  s3ObjectSet_ = std::move(objects);
  s3GlacierObjectSet_.reset();
  if (!regionSupportsGlacier()) return {};
  VOG_TRY(glacierObjects, loadObjectSet(StorageType::S3Glacier, force));
  s3GlacierObjectSet_ = std::move(glacierObjects);
  return {};
}

Result<void> Committer::loadCachedObjectSets(const Error& listingError) {
  std::vector<StorageType> types{StorageType::S3};
  if (regionSupportsGlacier()) types.push_back(StorageType::S3Glacier);
  s3ObjectSet_.reset();
  s3GlacierObjectSet_.reset();
  for (const StorageType type : types) {
    // Without a cached list there is nothing to go on with, and a listing
    // that just failed twice is not tried a third time.
    struct stat st {};
    if (::lstat(TargetObjectSet::cachePathFor(bps_.target(), type, computerUUID()).c_str(), &st) != 0) {
      return std::unexpected(listingError);
    }
    VOG_TRY(set, TargetObjectSet::create(bps_.target(), type, computerUUID(), false, this));
    (type == StorageType::S3 ? s3ObjectSet_ : s3GlacierObjectSet_) = std::shared_ptr<TargetObjectSet>(std::move(set));
  }
  return {};
}

Result<void> Committer::reloadObjectSets() {
  // In place: every folder of the job holds these lists.
  for (TargetObjectSet* set : {s3ObjectSet_.get(), s3GlacierObjectSet_.get()}) {
    if (set == nullptr) continue;
    auto reloaded = set->reloadWithTargetConnectionDelegate(this);
    if (!reloaded && !isStopRequest(reloaded.error())) {
      LogWarn("listing the objects at the destination failed: {}; listing them again", reloaded.error().description());
      reloaded = set->reloadWithTargetConnectionDelegate(this);
    }
    VOG_TRYV(reloaded);
  }
  return {};
}

Result<void> Committer::readyObjectListsForUpload(const Bucket& bucket) {
  if (listedAfresh_) return {};
  const std::string uuid = bucket.bucketUUID().value_or("");
  const bool headless = headlessFolders_.contains(uuid) && !headsWritten_.contains(uuid);
  if (!headless && !(listingFailure_ && destinationEmptied_)) return {};
  const std::string path = bucket.localPath().value_or("");
  const std::string name = bucket.bucketName().value_or(uuid);
  const std::string shown = path.empty() ? name : fmt::format("{} ({})", name, path);
  // A folder whose path is not there is skipped (the walk fails it), and
  // the listing is spared to it. It fails here already, as the walk would:
  // a walk that found the path there after all would store the folder
  // against a list not read afresh.
  struct stat st {};
  if (headless && !path.empty() && ::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    LogError("lstat({}) error {}: {}", path, e, std::strerror(e));
    return std::unexpected(Error(kUnixErrorDomain, e, fmt::format("lstat({}): {}", path, std::strerror(e))));
  }
  auto notBackedUp = [&](const Error& listingError) {
    return fail(errorDomain(), ErrorCode::General,
                headless ? fmt::format("folder {} has no backup at the destination yet and the list of objects "
                                       "stored there could not be read afresh ({}); it was not backed up",
                                       shown, listingError.description())
                         : fmt::format("the destination lost backups of this computer and the list of objects "
                                       "stored there could not be read afresh ({}); folder {} was not backed up",
                                       listingError.description(), shown));
  };
  if (listingFailure_) return notBackedUp(*listingFailure_);
  LogInfo("folder {} has no head at the destination; reading the object list afresh before backing it up", shown);
  VOG_TRYV(delegate_.committerStatusMessageDidChange(
      fmt::format("Caching object list for {}", bps_.target().endpointDisplayName())));
  if (auto reloaded = reloadObjectSets(); !reloaded) {
    if (isStopRequest(reloaded.error())) return reloaded;
    LogError("listing the objects at the destination failed again: {}", reloaded.error().description());
    listingFailure_ = reloaded.error();
    return notBackedUp(reloaded.error());
  }
  listedAfresh_ = true;
  listedLists_ = FreshListingNote(bps_.target().targetUUID(), computerUUID(), objectListPaths()).listIdentities();
  return {};
}

Result<void> Committer::updateS3ComputerInfo() {
  VOG_TRY(made, bps_.target().newConnection());
  metadataConnection_ = std::move(made);
  TargetConnection* connection = metadataConnection_.get();
  const UserAndComputer local;
  auto stored = connection->computerInfoForComputerUUID(computerUUID(), this);
  if (stored) {
    auto parsed = UserAndComputer::createWithXMLData(*stored);
    if (!parsed) {
      LogError("error parsing UserAndComputer XML data: {}", parsed.error().description());
    } else if (parsed->userName() == local.userName() && parsed->computerName() == local.computerName()) {
      return {};
    } else {
      LogDebug("existing UAC {} doesn't match {}", parsed->description(), local.description());
    }
  } else {
    LogDebug("unable to get computer info: {}", stored.error().description());
  }
  // Nothing in the job reads it back, and no head names it: it need not
  // wait for the destination to show it on its own (proveMetadataWrites).
  return connection->saveComputerInfoProvenLater(local.toXMLData(), computerUUID(), this);
}

Result<void> Committer::proveMetadataWrites() {
  if (!metadataConnection_) return {};
  VOG_TRY(outcome, metadataConnection_->proveWritesShownLate(this));
  for (auto& failed : outcome.failed) {
    if (!metadataUnproven_) metadataUnproven_ = std::move(failed.second);
    ++metadataUnprovenCount_;
  }
  return {};
}

Result<void> Committer::metadataWritesProven() {
  VOG_TRYV(proveMetadataWrites());
  if (!metadataUnproven_) return {};
  const Error& first = *metadataUnproven_;
  const std::size_t more = metadataUnprovenCount_ - 1;
  return fail(first.domain(), first.code(),
              fmt::format("{}{}", first.description(),
                          more > 0 ? fmt::format(" (and {} more such write{})", more, more == 1 ? "" : "s") : ""));
}

Result<void> Committer::calculate() {
  LogInfo("Calculating bytes to upload");
  const std::string endpointName = bps_.target().endpointDisplayName();
  VOG_TRYV(delegate_.committerStatusMessageDidChange(fmt::format("Estimating upload size to {}", endpointName)));
  if (auto stored = storeTotalSizeAtTarget(); !stored) {
    LogError("failed to store total size: {}", stored.error().description());
  }
  total_ = 0;
  readAgainListed_.clear();
  const std::size_t count = bucketCommitters_.size();
  for (std::size_t i = 0; i < count; ++i) {
    BucketCommitter& bc = *bucketCommitters_[i];
    const std::string name = bc.bucket().bucketName().value_or("");
    LogDetail("estimating upload size for {} ({} of {})", name, i + 1, count);
    VOG_TRYV(delegate_.committerStatusMessageDidChange(
        fmt::format("Estimating upload size to {} for {}", endpointName, name)));
    if (auto calculated = bc.calculateBytesToUpload(); !calculated) {
      if (isStopRequest(calculated.error())) return std::unexpected(calculated.error());
      LogError("{}: error calculating bytes to upload: {}", bc.description(), calculated.error().description());
      // The folder will be stored as wholly changed: the list, which lacks
      // its files, would say the job reads less than it does.
      toDoFileWriter_.abandon();
    } else if (!calculated->empty()) {
      readAgainListed_.insert(bc.bucket().bucketUUID().value_or(""));
      delegate_.bucketCommitterWillReadAgainForBucketUUID(bc.bucket().bucketUUID().value_or(""), *calculated);
    }
  }
  return delegate_.committerAddedToTotal(0);
}

Result<void> Committer::createCommit() {
  // A folder whose configuration could not be loaded was meant to be backed
  // up and was not: it failed, with the load error.
  for (const Bucket::SkippedBucket& unloaded : unloadedBuckets_) {
    LogError("{}: error loading the folder configuration: {}", unloaded.bucketUUID, unloaded.error.description());
    delegate_.bucketCommitterDidFailForBucketUUID(unloaded.bucketUUID, unloaded.error);
    errorsByBucketUUID_.insert_or_assign(unloaded.bucketUUID, unloaded.error);
  }
  // So is a folder this computer backed up before that the destination no
  // longer lists. It is told once, by this job, and then no longer
  // expected: nothing but adding it again can bring it back. A lost set is
  // told once for all its folders.
  std::vector<std::string> told;
  for (const auto& [uuid, text] : misListedFolders_) {
    const Error error(errorDomain(), ErrorCode::General, text);
    LogError("{}: {}", uuid, text);
    delegate_.bucketCommitterDidFailForBucketUUID(uuid, error);
    errorsByBucketUUID_.insert_or_assign(uuid, error);
    told.push_back(text);
  }
  for (std::size_t i = 0; i < unlistedFolders_.size(); ++i) {
    const std::string& uuid = unlistedFolders_[i].first;
    backedUpFolders_->remove(uuid);
    if (setVanished_ && i > 0) continue;
    const std::string text = setVanished_ ? unlistedFoldersText() : foldersGoneText({unlistedFolders_[i]});
    const Error error(errorDomain(), setVanished_ ? kErrorBackupSetLost : kErrorFolderNoLongerAtDestination, text);
    LogError("{}: {}", uuid, text);
    delegate_.bucketCommitterDidFailForBucketUUID(uuid, error);
    errorsByBucketUUID_.insert_or_assign(uuid, error);
    told.push_back(text);
  }
  for (auto& bc : bucketCommitters_) {
    const std::string uuid = bc->bucket().bucketUUID().value_or("");
    auto committed = bc->commit();
    if (committed) {
      // Only a folder with a head is recorded: one skipped before its
      // first backup (its disk not mounted) has none, and a recorded folder
      // without a head means a lost backup.
      if (backedUpFolders_ && (!headlessFolders_.contains(uuid) || headsWritten_.contains(uuid))) {
        backedUpFolders_->add(uuid, bc->bucket().bucketName().value_or(""), bc->bucket().localPath().value_or(""));
      }
      // What the estimate listed to be read again, as the reads found it: a
      // file whose data had changed is a changed file.
      if (const FilesReadAgain& readAgain = bc->filesReadAgain();
          !readAgain.empty() || readAgain.changedCount() > 0 || readAgainListed_.contains(uuid)) {
        delegate_.bucketCommitterDidReadAgainForBucketUUID(uuid, readAgain);
      }
      // What happened to the folder beside its backup (another set-up of
      // this computer at work at the same time) comes before its success.
      if (const auto notes = notesByBucketUUID_.find(uuid); notes != notesByBucketUUID_.end()) {
        for (const std::string& note : notes->second) folderWarning(bc->bucket(), note);
      }
      delegate_.bucketCommitterDidSucceedForBucketUUID(uuid);
      // Files that could not be read are in the commit; the owner hears of
      // them too, so that the folder's success does not hide them.
      if (const auto& failedFiles = *committed; !failedFiles.empty()) {
        std::vector<std::string> firstPaths;
        std::vector<std::string> firstReasons;
        for (const auto& f : failedFiles) {
          if (firstPaths.size() == CommitterDelegate::kFirstPathsReported) break;
          firstPaths.push_back(f.path());
          firstReasons.push_back(f.errorMessage());
        }
        delegate_.bucketCommitterCouldNotBackUpItemsForBucketUUID(uuid, failedFiles.size(), firstPaths, firstReasons);
      }
      continue;
    }
    const Error& error = committed.error();
    if (isStopRequest(error)) {
      saveBackedUpFolders();
      return std::unexpected(error);
    }
    LogError("{}: error committing: {}", bc->description(), error.description());
    delegate_.bucketCommitterDidFailForBucketUUID(uuid, error);
    errorsByBucketUUID_.insert_or_assign(uuid, error);
  }
  saveBackedUpFolders();
  if (errorsByBucketUUID_.empty()) return {};
  const std::size_t n = errorsByBucketUUID_.size();
  if (told.empty()) {
    return fail(errorDomain(), kErrorFoldersFailed, fmt::format("{} error{}; Open Vog to view", n, n == 1 ? "" : "s"));
  }
  // Told in the job's own result too: the folders it names are no longer
  // shown anywhere else.
  std::string text = fmt::format("{}", fmt::join(told, "; "));
  if (const std::size_t others = n - told.size(); others > 0) {
    text += fmt::format("; {} other error{}; Open Vog to view", others, others == 1 ? "" : "s");
  }
  return fail(errorDomain(), kErrorFoldersFailed, text);
}

Result<void> Committer::storeTotalSizeAtTarget() {
  const Target& target = bps_.target();
  VOG_TRY(connection, target.newConnection());
  VOG_TRY(packsetsSize, connection->sizeOfItemAtPath(fmt::format("{}/packsets", computerPath()), this));
  const std::uint64_t objectsSize = s3ObjectSet_ ? s3ObjectSet_->totalSize() : 0;
  const std::uint64_t glacierObjectsSize = s3GlacierObjectSet_ ? s3GlacierObjectSet_->totalSize() : 0;
  LogDebug("packsetsSize: {}", packsetsSize);
  LogDebug("objectsSize: {}", objectsSize);
  LogDebug("glacierObjectsSize: {}", glacierObjectsSize);
  nlohmann::json json = nlohmann::json::object();
  json["targetUUID"] = target.targetUUID();
  json["endpoint"] = target.endpoint().absoluteString();
  json["packsetsSize"] = packsetsSize;
  json["objectsSize"] = objectsSize;
  if (s3GlacierObjectSet_) json["glacierObjectsSize"] = glacierObjectsSize;
  json["totalSize"] = objectsSize + glacierObjectsSize + packsetsSize;
  VOG_TRY(text, JSON::JSONRepresentation(json));
  const std::string path =
      fmt::format("{}/{}/{}/totalsize.json", UserLibrary::vogCachePath(), target.targetUUID(), computerUUID());
  VOG_TRYV(LocalCacheFile::write(path, std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  LogDebug("wrote size data to {}", path);
  return {};
}

// ---- delegate of what the job starts ---------------------------------------

Result<PauseAnswer> Committer::commitCalculatorPauseRequested() { return delegate_.committerPauseRequested(); }

Result<void> Committer::commitCalculatorAddedUploadBytes(std::uint64_t bytes) {
  total_ += bytes;
  return delegate_.committerAddedToTotal(bytes);
}

Result<void> Committer::commitCalculatorStatusMessageDidChange(const std::string& message) {
  return delegate_.committerStatusMessageDidChange(message);
}

Result<PauseAnswer> Committer::commitGeneratorPauseRequested() { return delegate_.committerPauseRequested(); }

Result<void> Committer::commitGeneratorAddedProgress(std::uint64_t bytes, bool notifyImmediate,
                                                     std::optional<HTTPThrottle>* httpThrottle) {
  transferred_ += bytes;
  transferredSinceLastIncompleteCommit_ += bytes;
  return delegate_.committerAddedToTransferred(bytes, notifyImmediate, httpThrottle);
}

void Committer::commitGeneratorSubtractedProgress(std::uint64_t bytes) {
  transferred_ -= std::min(transferred_, bytes);
  transferredSinceLastIncompleteCommit_ -= std::min(transferredSinceLastIncompleteCommit_, bytes);
  delegate_.committerSubtractedFromTransferred(bytes);
}

bool Committer::commitGeneratorShouldSaveTrees() {
  if (transferredSinceLastIncompleteCommit_ > checkpointBytes_) return true;
  return now() - lastIncompleteCommitTime_ > checkpointSeconds_;
}

Result<void> Committer::commitGeneratorStatusMessageDidChange(const std::string& message) {
  return delegate_.committerStatusMessageDidChange(message);
}

bool Committer::commitGeneratorUploadInParallel() { return bps_.uploadInParallel(); }

void Committer::commitGeneratorWarning(const Bucket& bucket, const std::string& text) { folderWarning(bucket, text); }

bool Committer::targetConnectionShouldRetryOnTransientError(Error& error) {
  return delegate_.committerShouldRetryOnTransientError(error);
}

void Committer::headBlobKeyDidChange(Repo& repo, const std::optional<BlobKey>& oldHeadBlobKey,
                                     const BlobKey& newHeadBlobKey, bool rewrite) {
  const std::string uuid = repo.bucket().bucketUUID().value_or("");
  headsWritten_.insert(uuid);
  lastIncompleteCommitTime_ = now();
  transferredSinceLastIncompleteCommit_ = 0;
  delegate_.headBlobKeyForBucket(repo.bucket(), oldHeadBlobKey, newHeadBlobKey, rewrite);
  if (const auto& movedOn = repo.headMovedOnByAnotherSetUp()) {
    notesByBucketUUID_[uuid].push_back(fmt::format(
        "another set-up of this computer backed up folder {} at the same time and moved its head on from this "
        "backup's commit {} to its own {}, made on top of it: both backups are kept; set this computer up at {} "
        "from one place only",
        headFolderShown(repo.bucket()), newHeadBlobKey.sha1(), movedOn->sha1(), bps_.target().endpointDisplayName()));
  }
}

void Committer::headBlobKeyWasDeletedForRepo(Repo& repo) { delegate_.headBlobKeyWasDeletedForBucket(repo.bucket()); }

void Committer::headMoveWasNotRecorded(Repo& repo, const BlobKey& newHeadBlobKey, const Error& error) {
  const Bucket& bucket = repo.bucket();
  folderWarning(bucket, fmt::format("the head of folder {} ({}) was moved to commit {}, but the move could not be "
                                    "recorded in the folder's reflog at the destination ({})",
                                    bucket.bucketName().value_or(""), bucket.localPath().value_or(""),
                                    newHeadBlobKey.sha1(), error.description()));
}

void Committer::listingsShownLate(const Bucket& bucket, std::string_view why) {
  LogWarn(
      "the listings of this job do not show the newest backup of {} ({}); the object lists they gave are not "
      "kept for the next job",
      bucket.description(), why);
  for (TargetObjectSet* set : {s3ObjectSet_.get(), s3GlacierObjectSet_.get()}) {
    if (set != nullptr) set->keepNoCacheFile();
  }
}

void Committer::folderWarning(const Bucket& bucket, const std::string& text) {
  const std::string uuid = bucket.bucketUUID().value_or("");
  LogWarn("{}: {}", uuid, text);
  delegate_.bucketCommitterDidWarnForBucketUUID(uuid, text);
}

Result<void> Committer::headBlobKeyWillChange(Repo& repo, const BlobKey& newHeadBlobKey) {
  if (const auto& movedOn = repo.headMovedOnByAnotherSetUp()) {
    const std::string text = fmt::format(
        "another set-up of this computer moved the head of folder {} on to {} during this backup; this backup "
        "moves it no further (to {}), so that nothing that set-up stored is cut off; set this computer up at {} "
        "from one place only",
        headFolderShown(repo.bucket()), movedOn->sha1(), newHeadBlobKey.sha1(), bps_.target().endpointDisplayName());
    LogError("{}", text);
    return fail(errorDomain(), kErrorHeadMovedOnByAnotherSetUp, text);
  }
  // Objects the destination showed late are proven before the move is
  // recorded anywhere: a head (or a reflog entry) never names a commit
  // that reaches a write not shown stored whole.
  VOG_TRYV(repo.doze().proveWritesShownLate());
  // The computer information and folder configurations the job wrote
  // before its data: the waits just made for the data let the destination
  // show them too, so that they cost no round of waits of their own.
  VOG_TRYV(proveMetadataWrites());
  // Another set-up of this computer may have put its own salt at the
  // destination while this job stored its objects (a server that does not
  // honour the create-only write): a head moved now would name a backup
  // the salt there cannot restore. Once the salt is seen in place, the
  // heads of the job count against any later writer (see VogSalt).
  if (saltHeldAtHeadMove_ || !jobSalt_) return {};
  VOG_TRYV(VogSalt(bps_.target(), computerUUID()).confirmBeforeHeadMove(*jobSalt_, this, repo.clock()));
  saltHeldAtHeadMove_ = true;
  return {};
}

Result<void> Committer::headBlobKeyWasWritten(Repo& repo, const BlobKey& newHeadBlobKey) {
  (void)newHeadBlobKey;
  // A salt that landed between the check before the write and the write
  // would otherwise go unseen until the next job, by which time the set-up
  // that wrote it may have backed up under it.
  if (saltHeldAfterHeadWrite_ || !jobSalt_) return {};
  auto checked =
      VogSalt(bps_.target(), computerUUID()).confirmAfterHeadWrite(*jobSalt_, headFolderShown(repo.bucket()), this);
  if (!checked) {
    // The next head move checks the salt before it again.
    saltHeldAtHeadMove_ = false;
    return std::unexpected(checked.error());
  }
  saltHeldAfterHeadWrite_ = true;
  if (*checked) notesByBucketUUID_[repo.bucket().bucketUUID().value_or("")].push_back(**checked);
  return {};
}

Error Committer::headCommitUnreadable(Repo& repo, const BlobKey& head, const Error& error) const {
  if (!jobSalt_ || !head.stretchEncryptionKey()) return error;
  // Only a commit whose bytes are whole (they hash to its name) and that
  // does not read under the job's key was made under another key.
  auto ciphertext = repo.treesPackSet().dataForSHA1(head.sha1(), true);
  if (!ciphertext) return error;
  auto sha1 = SHA1Hash::hashData(*ciphertext);
  if (!sha1 || *sha1 != head.sha1()) return error;
  if (auto plaintext = repo.decryptData(*ciphertext, head); plaintext && Commit::createWithData(*plaintext)) {
    return error;
  }
  const VogSalt vogSalt(bps_.target(), computerUUID());
  std::string restorable;
  if (auto kept = vogSalt.keptSaltDecryptingCommit(*ciphertext); !kept) {
    restorable =
        fmt::format("which salt this computer keeps decrypts it could not be told ({})", kept.error().description());
  } else if (*kept) {
    restorable = fmt::format("its backups restore with the salt {} this computer keeps at {}",
                             StringExtra::hexStringWithData((*kept)->first), (*kept)->second);
  } else {
    restorable = "no salt this computer keeps decrypts it";
  }
  const std::string text = fmt::format(
      "the head of folder {} does not decrypt under the salt of computer {} at {} ({}): it was made under another "
      "salt of this computer, which another set-up's salt took the place of when two set-ups of this computer "
      "wrote their own salts at the same time; {}; set this computer up at that destination from one place only",
      headFolderShown(repo.bucket()), computerUUID(), bps_.target().endpointDisplayName(),
      StringExtra::hexStringWithData(*jobSalt_), restorable);
  LogError("{} ({})", text, error.description());
  return Error(errorDomain(), kErrorHeadUnderAnotherSalt, text).withUnderlyingError(error);
}

}  // namespace vog
