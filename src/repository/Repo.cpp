#include "repository/Repo.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/XMLPListReader.h"
#include "groundwork/shared/Log.h"
#include "repository/CommitList.h"
#include "repository/DozeImpl.h"
#include "repository/HeadReadBack.h"
#include "repository/LocalCacheFile.h"
#include "repository/ReflogEntry.h"
#include "repository/S3PackSetRewriter.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/shared/Try.h"
#include "repository/VogSalt.h"

namespace vog {

namespace {

std::unexpected<Error> repoError(std::int64_t code, std::string_view text) {
  return fail(Repo::errorDomain(), code, text);
}

std::string uuidOf(const Bucket& bucket) { return bucket.bucketUUID().value_or(""); }

}  // namespace

Result<std::unique_ptr<Repo>> Repo::create(Bucket bucket, bool loadExistingMutablePackFiles,
                                           std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                           std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                           TargetConnectionDelegate* targetConnectionDelegate,
                                           RepoDelegate* repoDelegate) {
  VOG_TRY(password, AppKeychain::shared().encryptionPasswordForS3BucketName(
                        Bucket::encryptionPasswordNameForTarget(bucket.target()), bucket.computerUUID().value_or("")));
  return create(std::move(bucket), password, loadExistingMutablePackFiles, std::move(s3ObjectSet),
                std::move(s3GlacierObjectSet), targetConnectionDelegate, repoDelegate);
}

Result<std::unique_ptr<Repo>> Repo::create(Bucket bucket, std::string_view encryptionPassword,
                                           bool loadExistingMutablePackFiles,
                                           std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                           std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                           TargetConnectionDelegate* targetConnectionDelegate,
                                           RepoDelegate* repoDelegate) {
  VOG_TRY(cryptoKey, CryptoKey::createLegacyWithPassword(encryptionPassword));
  VogSalt vogSalt(bucket.target(), bucket.computerUUID().value_or(""));
  VOG_TRY(salt, vogSalt.saltWithTargetConnectionDelegate(targetConnectionDelegate));
  VOG_TRY(stretchedCryptoKey, CryptoKey::createWithPassword(encryptionPassword, std::span<const std::uint8_t>(salt)));
  VOG_TRY(doze, DozeImpl::create(bucket.target(), bucket.computerUUID().value_or(""), std::move(s3ObjectSet),
                                 std::move(s3GlacierObjectSet), targetConnectionDelegate));
  HeadsWritten headsWritten(bucket.target().targetUUID(), bucket.computerUUID().value_or(""),
                            bucket.bucketUUID().value_or(""));
  auto repo = std::make_unique<Repo>(std::move(bucket), std::move(cryptoKey), std::move(stretchedCryptoKey),
                                     std::move(doze), loadExistingMutablePackFiles, targetConnectionDelegate,
                                     repoDelegate);
  repo->keepHeadsWritten(std::move(headsWritten));
  return repo;
}

Repo::Repo(Bucket bucket, CryptoKey cryptoKey, CryptoKey stretchedCryptoKey, std::unique_ptr<Doze> doze,
           bool loadExistingMutablePackFiles, TargetConnectionDelegate* targetConnectionDelegate,
           RepoDelegate* repoDelegate)
    : bucket_(std::move(bucket)),
      cryptoKey_(std::move(cryptoKey)),
      stretchedCryptoKey_(std::move(stretchedCryptoKey)),
      doze_(std::move(doze)),
      targetConnectionDelegate_(targetConnectionDelegate),
      repoDelegate_(repoDelegate) {
  const std::string uuid = uuidOf(bucket_);
  treesPackSet_ = std::make_unique<PackSet>(*doze_, StorageType::S3, uuid + "-trees", true,
                                            loadExistingMutablePackFiles);
  blobsPackSet_ = std::make_unique<PackSet>(*doze_, dataStorageType(), uuid + "-blobs", false,
                                            loadExistingMutablePackFiles);
  setClock(RepoClock());
}

Repo::~Repo() = default;

void Repo::setClock(RepoClock clock) {
  clock_ = std::move(clock);
  PackSet::RestoreWait wait;
  wait.sleep = [this](std::chrono::milliseconds d) { clock_.sleepFor(d); };
  wait.stopRequested = [this] { return clock_.isStopRequested(); };
  treesPackSet_->setRestoreWait(wait);
  blobsPackSet_->setRestoreWait(wait);
}

StorageType Repo::dataStorageType() const {
  const StorageType type = bucket_.storageType();
  return type == StorageType::Glacier ? StorageType::S3Glacier : type;
}

std::string Repo::description() const { return "<Repo:bucket=" + bucket_.description() + ">"; }

// ---- keys -------------------------------------------------------------------

Result<Bytes> Repo::decryptData(std::span<const std::uint8_t> data, const BlobKey& key) const {
  return key.stretchEncryptionKey() ? stretchedCryptoKey_.decrypt(data) : cryptoKey_.decrypt(data);
}
Result<Bytes> Repo::encryptData(std::span<const std::uint8_t> data, const BlobKey& key) const {
  return key.stretchEncryptionKey() ? stretchedCryptoKey_.encrypt(data) : cryptoKey_.encrypt(data);
}
Result<Bytes> Repo::encryptData(std::span<const std::uint8_t> data) const { return stretchedCryptoKey_.encrypt(data); }
Result<Bytes> Repo::decryptData(std::span<const std::uint8_t> data) const { return stretchedCryptoKey_.decrypt(data); }

// ---- head -------------------------------------------------------------------

Result<BlobKey> Repo::headBlobKey() {
  VOG_TRY(read, headBlobKeyWithVersion());
  return std::move(read.head);
}

Result<Doze::VersionedHead> Repo::headBlobKeyWithVersion() {
  auto read = doze_->headBlobKeyWithVersion(uuidOf(bucket_));
  if (!read && read.error().code() == ErrorCode::NotFound) {
    return repoError(ErrorCode::NotFound, fmt::format("head blob key not found for bucket {}", uuidOf(bucket_)));
  }
  return read;
}

bool Repo::isUnreadableObjectError(const Error& error) {
  return error.isErrorWithDomain(errorDomain(), ErrorCode::NotFound) ||
         error.isErrorWithDomain(Doze::errorDomain(), ErrorCode::NotFound) || PackSet::isUnreadablePacksError(error) ||
         error.userInfoInt(kDamagedObjectKey).has_value() || error.code() == ErrorCode::DigestMismatch;
}

bool Repo::isDamagedObjectError(const Error& error) {
  // Bytes a digest-checked read took as the stored ones; bytes the
  // service's own digest calls damaged on the way are no damage at rest.
  return error.userInfoInt(kDamagedObjectKey).has_value();
}

Result<std::vector<BlobKey>> Repo::commitsPast(const BlobKey& unreadable, std::optional<Date> child,
                                               const std::vector<BlobKey>& above) {
  // The moves to it, from its reflog entries. A backup made on top of it
  // came after its move: the entries named up to that backup's date (with
  // a day to spare for clocks) are read first, newest first, then the
  // later ones, oldest first. Names and dates only order the reads, which
  // are bounded.
  if (!reflogIdsListed_) {
    VOG_TRY(ids, datedReflogEntryIds());
    reflogIdsListed_ = std::move(ids);
  }
  std::vector<const std::string*> order;
  {
    std::int64_t hint = std::numeric_limits<std::int64_t>::max();
    if (child) {
      hint = static_cast<std::int64_t>(child->timeIntervalSince1970()) - ReflogEntry::kSecondsFrom1970To2001 + 86400;
    }
    std::vector<const std::string*> later;
    for (const auto& [seconds, id] : *reflogIdsListed_) (seconds > hint ? later : order).push_back(&id);
    order.insert(order.end(), later.rbegin(), later.rend());
    if (order.size() > 2 * kMaximumReflogEntriesRead) order.resize(2 * kMaximumReflogEntriesRead);
  }
  std::vector<BlobKey> past;
  bool named = false;
  std::vector<BlobKey> rewrites;
  std::unordered_set<std::string> olds;
  std::vector<std::pair<std::string, std::string>> links;
  // Every rewrite read, for the lines the trees packs hold: a chain a
  // rewrite replaced is no line of its own.
  std::vector<std::pair<std::string, std::string>> rewritten;
  for (const std::string* id : order) {
    VOG_TRY(entry, knownReflogEntry(*id));
    if (entry && entry->isRewrite() && entry->oldHeadBlobKey()) {
      rewritten.emplace_back(entry->oldHeadBlobKey()->sha1(), entry->newHeadBlobKey().sha1());
    }
    if (!entry || entry->newHeadBlobKey().sha1() != unreadable.sha1()) continue;
    named = true;
    const std::optional<BlobKey>& old = entry->oldHeadBlobKey();
    if (!old || old->sha1() == unreadable.sha1() || !olds.insert(old->sha1()).second) continue;
    links.emplace_back(old->sha1(), unreadable.sha1());
    (entry->isRewrite() ? rewrites : past).push_back(*old);
  }
  if (named) {
    noteReflogLinks(links);
    past.insert(past.end(), rewrites.begin(), rewrites.end());
    if (!past.empty()) {
      LogWarn("commit {} of {} cannot be read; its reflog entry names {} as the backup it went on from",
              unreadable.sha1(), uuidOf(bucket_), past.front().sha1());
    }
    return past;
  }
  // No entry names it: the lines the trees packs hold that the chain above
  // it is no part of (a chain a rewrite replaced is none), this computer's
  // own first; none at all: nothing older is held.
  if (!packedCommitsRead_) {
    VOG_TRY(packed, packedCommits());
    packedCommitsRead_ = std::move(packed);
  }
  std::vector<PackedCommit> held;
  for (const PackedCommit& commit : *packedCommitsRead_) {
    if (commit.sha1 != unreadable.sha1()) held.push_back(commit);
  }
  std::vector<std::string> own;
  if (headsWritten_) {
    VOG_TRY(written, headsWritten_->heads());
    for (const HeadsWritten::Written& head : written) {
      if (head.taken) own.push_back(head.head.sha1());
    }
  }
  const HeldCommitTips tips(std::move(held), rewritten, own);
  std::unordered_set<std::string> excluded;
  for (const BlobKey& key : above) excluded.insert(key.sha1());
  for (const HeldCommitTips::Tip& tip : tips.tips()) {
    if (excluded.contains(tip.sha1)) continue;
    VOG_TRY(key, BlobKey::createWithSHA1(tip.sha1, StorageType::S3, true, false));
    past.push_back(std::move(key));
  }
  LogWarn("commit {} of {} cannot be read, and no reflog entry names it; its trees packs hold {} line{} below it{}",
          unreadable.sha1(), uuidOf(bucket_), past.size(), past.size() == 1 ? "" : "s",
          past.empty() ? "" : fmt::format(", the first ending at {}", past.front().sha1()));
  return past;
}

void Repo::noteReflogLinks(const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [older, newer] : links) {
    if (older != newer) reflogLinks_[newer].insert(older);
  }
}

Result<std::vector<std::string>> Repo::olderLinks(const std::string& sha1, bool* whole) {
  std::vector<std::string> older;
  if (headsWritten_ && !recordLinks_) {
    // Read once, until this repository writes a head.
    VOG_TRY(written, headsWritten_->heads());
    recordLinks_.emplace();
    for (const HeadsWritten::Written& head : written) {
      if (head.base && head.base->sha1() != head.head.sha1()) {
        (*recordLinks_)[head.head.sha1()].push_back(head.base->sha1());
      }
    }
  }
  if (recordLinks_) {
    if (auto linked = recordLinks_->find(sha1); linked != recordLinks_->end()) {
      older.insert(older.end(), linked->second.begin(), linked->second.end());
    }
  }
  if (auto logged = reflogLinks_.find(sha1); logged != reflogLinks_.end()) {
    older.insert(older.end(), logged->second.begin(), logged->second.end());
  }
  auto parent = commitParents_.find(sha1);
  if (parent == commitParents_.end()) {
    // Read once per job: a commit's parent never changes. One that cannot
    // be read ends this link (it is not known, and proves nothing).
    ParentRead read;
    auto key = BlobKey::createWithSHA1(sha1, StorageType::S3, true, false);
    if (key) {
      if (auto commit = commitForBlobKey(*key)) {
        if (commit->parentCommitBlobKey()) read.parent = commit->parentCommitBlobKey()->sha1();
      } else {
        LogDetail("the ancestry of {} is not read past it: {}", sha1, commit.error().description());
        read.read = false;
      }
    } else {
      read.read = false;
    }
    parent = commitParents_.emplace(sha1, read).first;
  }
  if (parent->second.parent) older.push_back(*parent->second.parent);
  if (!parent->second.read) *whole = false;
  return older;
}

Result<Repo::OlderHeads> Repo::olderHeads(const std::string& than, const std::optional<std::string>& wanted) {
  // Breadth first along every link that tells ancestry: this computer's
  // record, the reflog entries read in this job, and the parents of the
  // commits that read. Bounded, and never loops.
  OlderHeads found;
  std::vector<std::string> frontier{than};
  while (!frontier.empty()) {
    if (found.heads.size() > kMaximumAncestryNodes) {
      found.whole = false;
      break;
    }
    std::vector<std::string> next;
    for (const std::string& at : frontier) {
      VOG_TRY(links, olderLinks(at, &found.whole));
      for (std::string& link : links) {
        if (link == than || !found.heads.insert(link).second) continue;
        if (wanted && link == *wanted) return found;
        next.push_back(std::move(link));
      }
    }
    frontier = std::move(next);
  }
  return found;
}

Result<Repo::Ancestry> Repo::ancestryOf(const BlobKey& older, const BlobKey& than) {
  if (older.sha1() == than.sha1()) return Ancestry::NotOlder;
  VOG_TRY(found, olderHeads(than.sha1(), older.sha1()));
  if (found.heads.contains(older.sha1())) return Ancestry::Older;
  return found.whole ? Ancestry::NotOlder : Ancestry::Unknown;
}

Result<bool> Repo::isOlderHead(const BlobKey& older, const BlobKey& than) {
  VOG_TRY(ancestry, ancestryOf(older, than));
  return ancestry == Ancestry::Older;
}

Result<std::vector<BlobKey>> Repo::newestOf(const std::vector<BlobKey>& heads) {
  // One walk from each head: a head any other walk reaches is older. A walk
  // cut short leaves a head it did not reach among the newest: one line too
  // many is kept, none is dropped.
  std::unordered_set<std::string> older;
  for (const BlobKey& head : heads) {
    VOG_TRY(reached, olderHeads(head.sha1(), std::nullopt));
    older.insert(reached.heads.begin(), reached.heads.end());
  }
  std::vector<BlobKey> newest;
  std::unordered_set<std::string> kept;
  for (const BlobKey& head : heads) {
    if (!older.contains(head.sha1()) && kept.insert(head.sha1()).second) newest.push_back(head);
  }
  return newest;
}

Result<void> Repo::setHeadBlobKey(const BlobKey& newHead, bool rewrite) {
  LogDebug("entered setHeadBlobKey:{} rewrite:{}", newHead.description(), rewrite ? "YES" : "NO");
  if (!newHead.stretchEncryptionKey()) throw std::logic_error("head SHA1 must use stretched key");

  // The head as the job found it, or as it reads now where no job set a
  // base: a move to it changes nothing where the destination showed it.
  if (!headBase_) {
    auto current = headBlobKeyWithVersion();
    if (current) {
      headBase_ = HeadBase::read(current->head, current->version);
    } else if (current.error().userInfoInt(Doze::kDamagedHeadKey)) {
      // It names nothing that a move could lose.
      LogWarn("the current head of {} is damaged; replacing it: {}", uuidOf(bucket_), current.error().description());
    } else if (!current.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
      LogError("error reading current headBlobKey: {}", current.error().description());
      return std::unexpected(current.error());
    }
  }
  if (headBase_ && headBase_->shownIsHead() && headBase_->head->sha1() == newHead.sha1()) {
    LogDebug("current head blob key {} already matches {}", headBase_->head->description(), newHead.description());
    return {};
  }

  // The data first: a trees pack never holds a commit whose data is not
  // stored (a job that fails between the two leaves data no commit names).
  auto committed = blobsPackSet_->commit();
  if (committed) committed = treesPackSet_->commit();
  if (!committed) {
    LogError("error committing pack builders: {}", committed.error().description());
    return committed;
  }

  if (repoDelegate_) VOG_TRYV(repoDelegate_->headBlobKeyWillChange(*this, newHead));
  std::chrono::milliseconds wait = std::chrono::seconds(2);
  MovePlan plan;
  VersionedWrite written;
  // Refusals of a write over the very version the read before it showed.
  int refusedAsShown = 0;
  for (int refusals = 0;; ++refusals) {
    // Read right before the write: what it replaces is what it shows.
    VOG_TRY(planned, headBeforeMove(newHead, rewrite, refusals));
    plan = std::move(planned);
    if (plan.alreadyThere) {
      written.shownWhole = true;
      break;
    }
    LogDetail("{} putting head BlobKey {} in repo", description(), newHead.description());
    auto write = writeHead(newHead, plan);
    if (write) {
      written = std::move(*write);
      break;
    }
    if (write.error().code() != ErrorCode::VersionChanged) return std::unexpected(write.error());
    // The head is no longer the version read: read again, as another
    // writer's move or a late answer. A refused condition is never followed
    // by a plain write: a refusal while reads show the very version the
    // write named is a replica that lags as readily as a server that does
    // not keep the condition, and a write over what the head holds now
    // could cut a backup that exited 0 off the chain.
    LogWarn("the head of {} was not written as {}: {}", uuidOf(bucket_), newHead.sha1(), write.error().description());
    if (plan.overVersion && *plan.overVersion && plan.shownVersion == **plan.overVersion) ++refusedAsShown;
    if (refusals >= kHeadRereadsBeforeMove || clock_.isStopRequested()) {
      const std::string folder = bucket_.bucketName() ? fmt::format("{} ({})", *bucket_.bucketName(),
                                                                    bucket_.localPath().value_or(""))
                                                      : uuidOf(bucket_);
      const bool overNone = plan.overVersion && !*plan.overVersion;
      const std::string text =
          overNone ? fmt::format(
                         "the head of folder {} could not be read, yet the destination holds one: it refused this "
                         "backup's head where none was to be; commit {} was not made the head, and the head was "
                         "left as it is; the next backup tries again",
                         folder, newHead.sha1())
          : plan.late ? fmt::format(
                            "the destination still shows an older backup as the head of folder {} than the one "
                            "this computer knows it wrote or read, and did not take this backup's head over it; "
                            "commit {} was not made the head, and the head was left as it is; the next backup will "
                            "try again",
                            folder, newHead.sha1())
          : refusedAsShown > 0 && refusedAsShown >= refusals
              ? fmt::format(
                    "the destination refused this backup's head of folder {} over the very version its reads showed, "
                    "each of {} times (its reads lag behind a head written meanwhile, or it refuses every "
                    "conditional write); commit {} was not made the head, and the head was left as it is; the next "
                    "backup goes on from the head as it then reads",
                    folder, refusals + 1, newHead.sha1())
              : fmt::format(
                    "the destination refused this backup's head of folder {} over the version it showed, "
                    "each of {} times; commit {} was not made the head, and the head was left as it is; the "
                    "next backup goes on from the head as it then reads",
                    folder, refusals + 1, newHead.sha1());
      LogError("{}", text);
      return fail(Error(errorDomain(), plan.late ? kErrorHeadShownLate : kErrorHeadMovedSinceJobBegan, text)
                      .withUnderlyingError(write.error()));
    }
    clock_.sleepFor(wait);
    wait = std::min<std::chrono::milliseconds>(kMaxHeadWait, wait * 2);
  }
  // The entry follows the head write the destination took, once the head
  // reads back as written or is only shown late: it records a move that was
  // made (this computer's own record, written before the head, finds a
  // commit a job stopped between the two made the head). Written before a
  // wait for the head, it is waited for with it, once for both.
  bool recorded = false;
  auto recordMove = [&] {
    if (std::exchange(recorded, true)) return;
    if (auto logged = writeReflog(plan.oldHead, newHead, rewrite); !logged) {
      LogError("error writing to reflog: {}", logged.error().description());
      if (repoDelegate_) repoDelegate_->headMoveWasNotRecorded(*this, newHead, logged.error());
    }
    // Lines not gone on from: each other line's tip is recorded as
    // rewritten into the new head, so that it stays with the recent history
    // that cleanup keeps.
    for (const BlobKey& other : headBase_->otherTips) {
      if (auto logged = writeReflog(other, newHead, true); !logged) {
        LogError("error writing to reflog: {}", logged.error().description());
        if (repoDelegate_) repoDelegate_->headMoveWasNotRecorded(*this, newHead, logged.error());
      }
    }
  };
  if (!plan.alreadyThere) VOG_TRYV(confirmHead(plan.oldHead, newHead, rewrite, written.shownWhole, recordMove));
  recordMove();
  // The head write itself, read back whole by now.
  VOG_TRYV(doze_->proveWritesShownLate());
  headBase_ = HeadBase::read(newHead, written.version);
  return {};
}

void Repo::noteHeadWrittenDamaged(const BlobKey& newHead) {
  if (!headsWritten_) return;
  if (auto noted = headsWritten_->noteDamaged(newHead); !noted) {
    LogError("failed to record the head written damaged for {}: {}", uuidOf(bucket_), noted.error().description());
  }
}

Result<VersionedWrite> Repo::writeHead(const BlobKey& newHead, const MovePlan& plan) {
  // Noted before the write, with the head it goes forward from: the link
  // tells a later read of that head (or an older one) as a late answer.
  // Taken only once the destination answers.
  recordLinks_.reset();
  if (headsWritten_) {
    if (auto noted = headsWritten_->noteWriting(newHead, headBase_->head); !noted) {
      if (LocalCacheFile::isNotARegularFileError(noted.error())) return std::unexpected(noted.error());
      LogError("failed to record the head written for {}: {}", uuidOf(bucket_), noted.error().description());
    }
  }
  auto noteWritten = [&](const VersionedWrite& written) {
    if (!headsWritten_) return;
    if (auto noted = headsWritten_->noteWritten(newHead, written.version); !noted) {
      LogError("failed to record the head written for {}: {}", uuidOf(bucket_), noted.error().description());
    }
  };
  if (conditionalHeadWrites_ && plan.overVersion) {
    auto written = doze_->setHeadBlobKeyIfVersion(newHead, uuidOf(bucket_), *plan.overVersion);
    if (written) {
      noteWritten(*written);
      return written;
    }
    if (written.error().code() == ErrorCode::VersionChanged) {
      // The refusal may answer an attempt made again after the answer to
      // one that stored the head was lost (a 500, a reset): a write over
      // the version this very head has tells, from the destination itself.
      // The record keeps the head as not taken either way.
      const std::optional<std::string> own = doze_->headVersionFor(newHead);
      if (!own || *own == *plan.overVersion) return written;
      auto mine = doze_->setHeadBlobKeyIfVersion(newHead, uuidOf(bucket_), *own);
      if (!mine) {
        if (mine.error().code() == ErrorCode::VersionChanged) return written;
        return mine;
      }
      LogWarn("the destination holds the head of {} as {} already: the answer to its write was lost", uuidOf(bucket_),
              newHead.sha1());
      noteWritten(*mine);
      return mine;
    }
    if (written.error().code() != ErrorCode::ConditionRefused) {
      if (written.error().code() == ErrorCode::DamagedWrite) noteHeadWrittenDamaged(newHead);
      return written;
    }
    LogInfo("{} writes heads without a condition: {}", bucket_.target().endpointDisplayName(),
            written.error().description());
    conditionalHeadWrites_ = false;
  }
  if (auto written = doze_->setHeadBlobKey(newHead, uuidOf(bucket_)); !written) {
    // What a write damaged on the way leaves at rest is no head this job
    // can vouch for.
    if (written.error().code() == ErrorCode::DamagedWrite) noteHeadWrittenDamaged(newHead);
    return std::unexpected(written.error());
  }
  // What reads right after a plain write show is waited for (confirmHead):
  // its answer names no version to tell a late read by.
  VersionedWrite written;
  noteWritten(written);
  return written;
}

bool Repo::isReplacedHead(const BlobKey& head) const {
  if (!headBase_) return false;
  if (headBase_->replacesShown && headBase_->shown && headBase_->shown->isEqualToBlobKey(head)) return true;
  return std::ranges::any_of(headBase_->otherTips, [&](const BlobKey& tip) { return tip.isEqualToBlobKey(head); });
}

std::unexpected<Error> Repo::refuseMove(const BlobKey& newHead, std::string_view why) const {
  const std::string folder = bucket_.bucketName() ? fmt::format("{} ({})", *bucket_.bucketName(),
                                                                bucket_.localPath().value_or(""))
                                                  : uuidOf(bucket_);
  const std::string text = fmt::format(
      "the head of folder {} {}; commit {} was not made the head, and the head was left as it is; the next backup "
      "goes on from the head as it then reads",
      folder, why, newHead.sha1());
  LogError("{}", text);
  return fail(errorDomain(), kErrorHeadMovedSinceJobBegan, text);
}

Result<Repo::MovePlan> Repo::headBeforeMove(const BlobKey& newHead, bool rewrite, int refusals) {
  auto read = headBlobKeyWithVersion();
  const bool absent = !read && read.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound);
  const bool unreadable = absent || (!read && read.error().userInfoInt(Doze::kDamagedHeadKey).has_value());
  if (!read && !unreadable) return std::unexpected(read.error());
  if (!headBase_) {
    // No job set a base (a tool, a test): the head as it reads now.
    headBase_ = read ? HeadBase::read(read->head, read->version) : HeadBase{};
  }
  const HeadBase& base = *headBase_;
  MovePlan plan;
  plan.oldHead = base.head;
  if (read) plan.shownVersion = read->version;
  // The version a write goes over: the one read, or, where it reads as
  // absent, none at all; a damaged head names none.
  auto overRead = [&]() -> std::optional<std::optional<std::string>> {
    if (read) {
      if (read->version.empty()) return std::nullopt;
      return std::optional<std::string>(read->version);
    }
    if (absent) return std::optional<std::string>();
    return std::nullopt;
  };
  auto overBase = [&]() -> std::optional<std::optional<std::string>> {
    if (base.version.empty()) return std::nullopt;
    return std::optional<std::string>(base.version);
  };
  if (read && read->head.sha1() == newHead.sha1()) {
    if (!plan.oldHead) plan.oldHead = read->head;
    plan.alreadyThere = true;
    return plan;
  }
  if (!base.head) {
    // A first backup: nothing named a head when it began. One that reads
    // whole now was written since, by another writer: a chain without a
    // parent never goes over it. (Only the head the job replaces knowingly,
    // naming nothing known, is written over: over the version read.)
    if (read && base.replacesShown && base.shown && read->head.sha1() == base.shown->sha1()) {
      plan.overVersion = overRead();
      return plan;
    }
    if (read) {
      auto forward = rewrite ? Result<bool>(false) : descends(newHead, read->head);
      if (forward && *forward) {
        plan.oldHead = read->head;
        plan.overVersion = overRead();
        return plan;
      }
      return refuseMove(newHead,
                        fmt::format("named no commit when this backup began and names {} now, from which "
                                    "this backup's commit does not descend{}",
                                    read->head.sha1(),
                                    forward ? std::string() : fmt::format(" ({})", forward.error().description())));
    }
    plan.overVersion = overRead();
    return plan;
  }
  if (!rewrite) {
    VOG_TRY(forward, descends(newHead, *base.head));
    if (!forward) {
      return refuseMove(newHead, fmt::format("named {} when this backup began, and commit {} does not descend from it",
                                             base.head->sha1(), newHead.sha1()));
    }
  }
  if (!read) {
    // Absent or damaged: nothing a move could lose is named. Where the job
    // knows the base's version, the write goes over that first (a head
    // that reads as absent, late, where it is there after all), then over
    // none (absent) or plainly (damaged).
    plan.overVersion = refusals == 0 && overBase() ? overBase() : overRead();
    plan.late = refusals == 0 && overBase().has_value();
    return plan;
  }
  if (read->head.sha1() == base.head->sha1()) {
    plan.overVersion = overRead();
    if (!plan.overVersion) plan.overVersion = overBase();
    return plan;
  }
  // What the destination showed when the job began (older than the base,
  // or this computer's own head write that arrived damaged): the job went
  // on from the base knowing it, and writes over it.
  bool older = base.shown && read->head.sha1() == base.shown->sha1();
  if (older && base.replacesShown) {
    // A head the job replaces knowingly (lost, or naming nothing known):
    // only over the version read, which no other writer has moved since.
    plan.overVersion = overRead();
    return plan;
  }
  if (!older) {
    VOG_TRY(isOlder, isOlderHead(read->head, *base.head));
    older = isOlder;
  }
  if (!older) {
    return refuseMove(newHead, fmt::format("named {} when this backup began and names {} now, which is neither that "
                                           "commit nor one it descends from",
                                           base.head->sha1(), read->head.sha1()));
  }
  // An ancestor of the base: a destination that shows writes late. The
  // write goes over the version this computer knows first; once the
  // destination refused that (its head is not that version), or where
  // none is known, over the version read: the new head descends from that
  // one too, so the move goes forward whichever the destination holds, and
  // a head written by anyone else meanwhile is refused.
  if (base.unanswered) {
    LogWarn("the head of {} reads as {}, which {}, this computer's unanswered head write, went on from",
            uuidOf(bucket_), read->head.sha1(), base.head->sha1());
  } else {
    LogWarn("the head of {} reads as {}, older than {}, which this computer read or wrote: a late answer",
            uuidOf(bucket_), read->head.sha1(), base.head->sha1());
  }
  plan.overVersion = refusals == 0 ? overBase() : std::nullopt;
  if (!plan.overVersion) plan.overVersion = overRead();
  plan.late = !base.unanswered;
  return plan;
}

Result<bool> Repo::descends(const BlobKey& from, const BlobKey& ancestor) {
  if (from.isEqualToBlobKey(ancestor)) return true;
  // The new head is this job's own commit: it reads.
  VOG_TRY(first, commitForBlobKey(from));
  const std::optional<BlobKey> parent = first.parentCommitBlobKey();
  if (parent && (parent->isEqualToBlobKey(ancestor) || HeadReadBack::amongAncestors(*this, *parent, ancestor))) {
    return true;
  }
  // A commit in progress is never a parent: the complete commit that
  // follows it takes the nearest complete one before it, and that complete
  // one itself (a backup whose tree did not change keeps it) loses nothing
  // complete either.
  std::optional<BlobKey> at = ancestor;
  for (std::size_t walked = 0; at && walked < HeadReadBack::kMaximumAncestorsWalked; ++walked) {
    auto read = commitForBlobKey(*at);
    if (!read) {
      if (!isUnreadableObjectError(read.error())) return std::unexpected(read.error());
      // Known by name only: a commit whose parent it is descends from it.
      return parent && parent->isEqualToBlobKey(*at);
    }
    const Commit& commit = *read;
    if (commit.isComplete()) {
      if (at->isEqualToBlobKey(ancestor)) return false;
      if (from.isEqualToBlobKey(*at)) return true;
      return parent && (parent->isEqualToBlobKey(*at) || HeadReadBack::amongAncestors(*this, *parent, *at));
    }
    at = commit.parentCommitBlobKey();
  }
  // Nothing complete before it: whatever this job made supersedes it.
  return !at.has_value();
}

Result<void> Repo::confirmHead(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool rewrite,
                               bool shownWhole, const std::function<void()>& beforeWaiting) {
  if (repoDelegate_) VOG_TRYV(repoDelegate_->headBlobKeyWasWritten(*this, newHead));
  // Destinations read back what they just wrote, so the first re-read comes
  // at once and a head move costs no wait; only a destination that still
  // shows the old head (or one of its ancestors, or none where there was
  // none) is waited for (2, 4, 8, 16, then 30 s each time): a stale answer
  // shows nothing else. A head that names a commit the destination holds
  // was written by someone: it is never written over.
  std::chrono::milliseconds wait = std::chrono::seconds(2);
  int rewrites = 0;
  // A head read back that names nothing held is read once more before it
  // is written over: one answer proves little.
  std::optional<std::string> namesNothingHeld;
  bool beforeWaitingRan = false;
  for (int waits = 0;;) {
    if (clock_.isStopRequested()) {
      return repoError(ErrorCode::AbortRequested,
                       fmt::format("stop requested while waiting for the destination to show head {}", newHead.sha1()));
    }
    auto received = headBlobKey();
    if (received && received->isEqualToBlobKey(newHead)) {
      LogDetail("received head BlobKey {} matches expected {}", received->description(), newHead.description());
      if (repoDelegate_) repoDelegate_->headBlobKeyDidChange(*this, oldHead, newHead, rewrite);
      return {};
    }
    if (!received && !oldHead && !received.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound) &&
        !received.error().userInfoInt(Doze::kDamagedHeadKey)) {
      LogError("error re-reading headBlobKey");
      return std::unexpected(received.error());
    }
    const std::string seen = received ? received->description() : std::string("(none)");
    // What the answer is: no head reference at all, or one without the
    // stretched key every head is under, was stored (or reached the reader)
    // damaged; the old head, no head where there was one, or a failed read
    // is a stale answer; any other head is told by its commit.
    HeadReadBack::Kind kind = HeadReadBack::Kind::Stale;
    bool damaged = false;
    if (!received) {
      damaged = received.error().userInfoInt(Doze::kDamagedHeadKey).has_value();
    } else if (!received->stretchEncryptionKey()) {
      damaged = true;
    } else if ((oldHead && received->isEqualToBlobKey(*oldHead)) || isReplacedHead(*received)) {
      kind = HeadReadBack::Kind::Stale;
    } else if (auto older = isOlderHead(*received, newHead); older && *older) {
      // A head this computer wrote before, or an ancestor: a late answer.
      kind = HeadReadBack::Kind::Stale;
    } else {
      auto classified = HeadReadBack::classify(*this, *received, oldHead, newHead);
      if (!classified) {
        const std::string text = fmt::format(
            "the head of folder {} was written as {}Y and read back names {}, whose commit could not be read ({}); "
            "it was not written again",
            uuidOf(bucket_), newHead.sha1(), received->sha1(), classified.error().description());
        LogError("{}", text);
        return std::unexpected(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(classified.error()));
      }
      kind = *classified;
      if (kind == HeadReadBack::Kind::NothingHeld) {
        if (!namesNothingHeld) {
          LogWarn("the head of {} read back names {}, which the destination does not hold; reading it again",
                  uuidOf(bucket_), received->sha1());
          namesNothingHeld = received->sha1();
          continue;
        }
        damaged = true;
      }
    }
    if (!damaged && kind == HeadReadBack::Kind::Newer) {
      // This backup's commit stays in the chain: the one read back is its child.
      LogWarn(
          "the head of folder {} read back names {}, a commit another set-up of this computer made on top of {} "
          "(this backup's): that set-up moved the head on meanwhile, and it stays",
          uuidOf(bucket_), received->sha1(), newHead.sha1());
      headMovedOnByAnotherSetUp_ = *received;
      if (repoDelegate_) repoDelegate_->headBlobKeyDidChange(*this, oldHead, newHead, rewrite);
      return {};
    }
    if (!damaged && kind == HeadReadBack::Kind::OtherLine) {
      const std::string text = fmt::format(
          "the head of folder {} was written as {}Y, and read back it names {}, which neither descends from that "
          "commit nor is one it descends from (a head written at the same time, or one the destination shows "
          "late); it was not written again, and the next backup goes on from the newest head it knows",
          uuidOf(bucket_), newHead.sha1(), received->sha1());
      LogError("{}", text);
      return repoError(kErrorHeadWrittenByAnotherSetUp, text);
    }
    if (damaged) {
      const std::string shown =
          received ? fmt::format("names {}{}", received->sha1(), received->stretchEncryptionKey() ? "Y" : "")
                   : fmt::format("is no head ({})", received.error().description());
      if (rewrites >= kHeadRewrites) {
        LogError("the head of {} read back {} after being written {} times as {}; giving up", uuidOf(bucket_), shown,
                 rewrites + 1, newHead.description());
        noteHeadWrittenDamaged(newHead);
        return repoError(
            kErrorHeadWrittenDamaged,
            fmt::format("the head of folder {} did not read back as written: {} times it was written "
                        "as {}{}, and read back it {} (damaged on the way or at {})",
                        uuidOf(bucket_), rewrites + 1, newHead.sha1(), newHead.stretchEncryptionKey() ? "Y" : "", shown,
                        bucket_.target().endpointDisplayName()));
      }
      LogWarn("the head of {} read back {} instead of {}: it was stored damaged; writing it again", uuidOf(bucket_),
              shown, newHead.description());
      if (auto written = doze_->setHeadBlobKey(newHead, uuidOf(bucket_)); !written) {
        if (written.error().code() == ErrorCode::DamagedWrite) noteHeadWrittenDamaged(newHead);
        return written;
      }
      ++rewrites;
      namesNothingHeld.reset();
      continue;
    }
    if (shownWhole) {
      // The destination showed the write whole (its answer's digest, or a
      // read made by the write): a read that lags proves nothing against it.
      LogInfo("the head of {} reads back as {}, older than {}, which the destination showed stored whole: a late "
              "answer",
              uuidOf(bucket_), seen, newHead.sha1());
      if (repoDelegate_) repoDelegate_->headBlobKeyDidChange(*this, oldHead, newHead, rewrite);
      return {};
    }
    if (waits >= kHeadConfirmationAttempts) {
      LogError("received head BlobKey {} still doesn't match expected {}; giving up", seen, newHead.description());
      return repoError(kErrorEventualConsistencyTimeout,
                       fmt::format("{} seems to be experiencing long eventual-consistency delays",
                                   bucket_.target().endpointDisplayName()));
    }
    LogDetail("received head BlobKey {} doesn't match expected {}; retrying", seen, newHead.description());
    if (!beforeWaitingRan) {
      // The move's other writes first: what they wait for may show the head
      // too, read again at once.
      beforeWaitingRan = true;
      beforeWaiting();
      continue;
    }
    clock_.sleepFor(wait);
    ++waits;
    wait = std::min<std::chrono::milliseconds>(kMaxHeadWait, wait * 2);
  }
}

Result<std::vector<std::pair<std::int64_t, std::string>>> Repo::datedReflogEntryIds() {
  VOG_TRY(ids, doze_->reflogEntryIdsForBucketUUID(uuidOf(bucket_)));
  // Entries are named by the second of their head move.
  std::vector<std::pair<std::int64_t, std::string>> dated;
  for (const std::string& id : ids) {
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), seconds);
    if (ec == std::errc() && end == id.data() + id.size()) dated.emplace_back(seconds, id);
  }
  std::sort(dated.begin(), dated.end(), std::greater<>());
  return dated;
}

Result<std::optional<ReflogEntry>> Repo::knownReflogEntry(const std::string& id) {
  // An entry never changes once written: each is read once a job for the
  // questions asked again and again. One that is gone or does not parse is
  // read again when asked again (a listing may show it before a read does).
  if (auto known = reflogEntriesRead_.find(id); known != reflogEntriesRead_.end()) return known->second;
  VOG_TRY(entry, reflogEntry(id));
  if (entry) reflogEntriesRead_.emplace(id, *entry);
  return entry;
}

Result<std::optional<ReflogEntry>> Repo::reflogEntry(const std::string& id) {
  const std::string uuid = uuidOf(bucket_);
  auto plist = doze_->reflogEntryWithId(id, uuid);
  if (!plist && plist.error().code() == ErrorCode::NotFound) return std::optional<ReflogEntry>();
  if (!plist &&
      (plist.error().domain() == kXMLPlistReaderErrorDomain || plist.error().domain() == kDictNodeErrorDomain)) {
    LogWarn("reflog entry {} of {} does not parse; passing over it: {}", id, uuid, plist.error().description());
    return std::optional<ReflogEntry>();
  }
  if (!plist) return std::unexpected(plist.error());
  auto entry = ReflogEntry::create(id, *plist);
  if (!entry) {
    LogWarn("reflog entry {} of {} does not parse; passing over it: {}", id, uuid, entry.error().description());
    return std::optional<ReflogEntry>();
  }
  return std::optional<ReflogEntry>(std::move(*entry));
}

Result<HeldCommitTips> Repo::heldCommitTips() {
  // A listing of the pack set that missed a pack would cut that line off
  // the folder's history: the set is listed again before it is believed.
  treesPackSet_->forgetListing();
  VOG_TRY(packed, packedCommits());
  // Rewrites replace a chain whose old commits stay held a while: their
  // entries tell which line took the old one's place. The newest entries
  // by name are read only to bound the reads; names decide nothing.
  VOG_TRY(dated, datedReflogEntryIds());
  if (dated.size() > kMaximumReflogEntriesRead) dated.resize(kMaximumReflogEntriesRead);
  std::vector<std::pair<std::string, std::string>> rewrites;
  for (const auto& [seconds, id] : dated) {
    VOG_TRY(entry, reflogEntry(id));
    if (entry && entry->oldHeadBlobKey() && entry->isRewrite()) {
      rewrites.emplace_back(entry->oldHeadBlobKey()->sha1(), entry->newHeadBlobKey().sha1());
    }
  }
  std::vector<std::string> ownHeads;
  if (headsWritten_) {
    VOG_TRY(written, headsWritten_->heads());
    for (const HeadsWritten::Written& head : written) {
      if (head.taken) ownHeads.push_back(head.head.sha1());
    }
  }
  return HeldCommitTips(std::move(packed), rewrites, ownHeads);
}

Result<std::vector<BlobKey>> Repo::namedHeads() {
  // The newest entries by name are read only to bound the reads; which
  // head is newer is told by the links, never by names.
  VOG_TRY(dated, datedReflogEntryIds());
  if (dated.size() > kMaximumReflogEntriesRead) dated.resize(kMaximumReflogEntriesRead);
  std::vector<BlobKey> named;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& [seconds, id] : dated) {
    VOG_TRY(entry, knownReflogEntry(id));
    if (!entry) continue;
    if (entry->oldHeadBlobKey()) links.emplace_back(entry->oldHeadBlobKey()->sha1(), entry->newHeadBlobKey().sha1());
    if (seen.insert(entry->newHeadBlobKey().sha1()).second) named.push_back(entry->newHeadBlobKey());
  }
  noteReflogLinks(links);
  return named;
}

Result<std::vector<Repo::PackedCommit>> Repo::packedCommits() {
  // Trees are told apart by their gzip header once decrypted; only commits
  // are kept, a few hundred bytes each.
  std::vector<PackedCommit> commits;
  std::unordered_set<std::string> seen;
  VOG_TRYV(treesPackSet_->forEachPackedObject([&](std::string_view sha1) -> Result<void> {
    const std::string name(sha1);
    if (!seen.insert(name).second) return {};
    auto data = treesPackSet_->dataForSHA1(sha1, false);
    if (!data) return std::unexpected(data.error());
    auto hashed = SHA1Hash::hashData(*data);
    if (!hashed || *hashed != name) {
      LogWarn("packed object {} of {} is damaged; passing over it", name, uuidOf(bucket_));
      return {};
    }
    auto plaintext = stretchedCryptoKey_.decrypt(*data);
    if (!plaintext || (plaintext->size() >= 2 && (*plaintext)[0] == 0x1f && (*plaintext)[1] == 0x8b)) return {};
    auto commit = Commit::createWithData(*plaintext);
    if (!commit) return {};
    std::optional<std::string> parent;
    if (commit->parentCommitBlobKey()) parent = commit->parentCommitBlobKey()->sha1();
    commits.push_back(
        PackedCommit{name, std::move(parent), commit->creationDate(), commit->isComplete(), commit->backupDigest()});
    return {};
  }));
  return commits;
}

Result<std::vector<BlobKey>> Repo::recentReflogCommitBlobKeys(Date now) {
  VOG_TRY(dated, datedReflogEntryIds());
  const double since = now.timeIntervalSince1970() - ReflogEntry::kSecondsFrom1970To2001 -
                       static_cast<double>(kReflogKeptDays) * 24 * 3600;
  std::vector<BlobKey> keys;
  std::unordered_set<std::string> named;
  std::size_t read = 0;
  for (const auto& [seconds, id] : dated) {
    if (read >= kReflogKeptEntries && static_cast<double>(seconds) < since) break;
    if (read == kMaximumReflogEntriesKept) {
      LogWarn("the reflog of {} has more than {} recent entries; the older ones are not kept", uuidOf(bucket_),
              kMaximumReflogEntriesKept);
      break;
    }
    ++read;
    VOG_TRY(entry, reflogEntry(id));
    if (!entry) continue;
    for (const auto* key : {&entry->newHeadBlobKey(), entry->oldHeadBlobKey() ? &*entry->oldHeadBlobKey() : nullptr}) {
      if (key && named.insert(key->sha1()).second) keys.push_back(*key);
    }
  }
  return keys;
}

Result<void> Repo::writeReflog(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool isRewrite) {
  const Bytes xml = ReflogEntry::reflogPlist(oldHead, newHead, isRewrite).XMLData();
  return doze_->putReflogItem(xml, uuidOf(bucket_));
}

Result<void> Repo::deleteHeadBlobKey() {
  VOG_TRYV(doze_->deleteHeadBlobKeyForBucketUUID(uuidOf(bucket_)));
  if (repoDelegate_) repoDelegate_->headBlobKeyWasDeletedForRepo(*this);
  return {};
}

// ---- reading ----------------------------------------------------------------

Result<Bytes> Repo::checkedCiphertext(Result<Bytes> fetched, const BlobKey& key) const {
  if (!fetched) return fetched;
  VOG_TRY(sha1, SHA1Hash::hashData(*fetched));
  if (sha1 != key.sha1()) {
    // Whether they were stored so or damaged on the way, only what arrived is known.
    const std::string text = fmt::format("object {} is damaged: the bytes that arrived hash to {}", key.sha1(), sha1);
    LogError("{}", text);
    return fail(Error(errorDomain(), ErrorCode::General, text).withUserInfo(kDamagedObjectKey, std::int64_t{1}));
  }
  return fetched;
}

Result<Bytes> Repo::treesPackSetCiphertext(const BlobKey& key, std::string_view kind) {
  auto data = treesPackSet_->dataForSHA1(key.sha1(), true);
  if (!data) {
    if (data.error().isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound)) {
      LogDebug("{} {} not found in pack set", kind, key.description());
      return repoError(ErrorCode::NotFound, fmt::format("{} {} not found", kind, key.description()));
    }
    if (kind == "tree") LogError("error reading tree {}: {}", key.description(), data.error().description());
    if (PackSet::isUnreadablePacksError(data.error())) treesPackSet_->storeAgainObjectsOfPackHolding(key.sha1());
    return data;
  }
  auto checked = checkedCiphertext(std::move(data), key);
  if (!checked && checked.error().userInfoInt(kDamagedObjectKey)) {
    treesPackSet_->storeAgainObjectsOfPackHolding(key.sha1());
  }
  return checked;
}

Result<Commit> Repo::commitForBlobKey(const BlobKey& key) {
  VOG_TRY(ciphertext, treesPackSetCiphertext(key, "commit"));
  VOG_TRY(plaintext, decryptData(ciphertext, key));
  return Commit::createWithData(plaintext);
}

Result<Tree> Repo::treeForBlobKey(const BlobKey& key) {
  VOG_TRY(ciphertext, treesPackSetCiphertext(key, "tree"));
  VOG_TRY(plaintext, decryptData(ciphertext, key));
  if (key.compressed()) {
    VOG_TRY(inflated, Gzip::gzipInflate(plaintext));
    plaintext = std::move(inflated);
  }
  return Tree::createWithData(plaintext);
}

Result<Bytes> Repo::dataForBlobKey(const BlobKey& key) {
  if (key.storageType() == StorageType::Glacier) {
    return repoError(ErrorCode::General, "invalid method doDataBlobForBlobKey: for Glacier BlobKey");
  }
  const std::string sha1 = key.sha1();
  auto data = blobsPackSet_->dataForSHA1(sha1, false);
  // Not in the packs that could be read: it may be stored alone all the same.
  std::optional<Error> unreadablePacks;
  if (!data && PackSet::isUnreadablePacksError(data.error())) unreadablePacks = data.error();
  if (!data && (unreadablePacks || data.error().isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound))) {
    data = doze_->dataForSHA1(sha1, key.storageType());
    if (!data && data.error().code() == ErrorCode::NotDownloadable) {
      return repoError(ErrorCode::NotDownloadable, data.error().description());
    }
    if (!data && data.error().code() == ErrorCode::NotFound) {
      if (unreadablePacks) return std::unexpected(*unreadablePacks);
      data = blobsPackSet_->dataForSHA1(sha1, true);
      if (!data && data.error().isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound)) {
        return repoError(ErrorCode::NotFound, fmt::format("object not found for {}", key.description()));
      }
    }
  }
  VOG_TRY(ciphertext, checkedCiphertext(std::move(data), key));
  return decryptData(ciphertext, key);
}

Result<void> Repo::storeHeldData() {
  // The data first, as at a head's move: a trees pack never holds a commit
  // whose data is not stored.
  VOG_TRYV(blobsPackSet_->commit());
  return treesPackSet_->commit();
}

Result<void> Repo::storeHeldObjects() {
  VOG_TRYV(storeHeldData());
  return doze_->proveWritesShownLate();
}

bool Repo::takeStoreAgain(const std::string& sha1) {
  if (storeAgain_.erase(sha1) == 0) return false;
  ++storedAgain_;
  LogInfo("storing object {} again: a validation found it missing at the destination", sha1);
  return true;
}

Result<Doze::ObjectPresence> Repo::containsBlobForBlobKey(const BlobKey& key, bool forceTargetCheck) {
  if (key.storageType() == StorageType::Glacier) return Doze::ObjectPresence{.exists = true, .dataSize = std::nullopt};
  if (storeAgain_.contains(key.sha1())) return Doze::ObjectPresence{};
  auto inPackSet = blobsPackSet_->containsBlobForSHA1(key.sha1());
  if (!inPackSet) {
    LogError("error checking if pack set contains blob: {}", inPackSet.error().description());
    return std::unexpected(inPackSet.error());
  }
  if (*inPackSet) return Doze::ObjectPresence{.exists = true, .dataSize = **inPackSet};
  VOG_TRY(presence, doze_->containsObjectForSHA1(key.sha1(), key.storageType(), forceTargetCheck));
  if (!presence.exists) presence.dataSize.reset();
  return presence;
}

Result<bool> Repo::isObjectDownloadableForBlobKey(const BlobKey& key) {
  const std::string sha1 = key.sha1();
  for (PackSet* set : {treesPackSet_.get(), blobsPackSet_.get()}) {
    VOG_TRY(contains, set->containsBlobForSHA1(sha1));
    if (contains) return set->isObjectDownloadableForSHA1(sha1);
  }
  auto answer = doze_->isObjectDownloadableForSHA1(sha1, key.storageType());
  if (!answer && answer.error().code() == ErrorCode::NotFound) {
    return repoError(ErrorCode::NotFound, fmt::format("object {} can't be restored because it's not found", sha1));
  }
  return answer;
}

Result<bool> Repo::restoreObjectForBlobKey(const BlobKey& key, std::uint64_t forDays) {
  const std::string sha1 = key.sha1();
  for (PackSet* set : {treesPackSet_.get(), blobsPackSet_.get()}) {
    VOG_TRY(contains, set->containsBlobForSHA1(sha1));
    if (contains) return set->restorePackForBlobWithSHA1(sha1, forDays);
  }
  auto done = doze_->restoreObjectForSHA1(sha1, forDays, key.storageType());
  if (!done && done.error().code() == ErrorCode::NotFound) {
    return repoError(ErrorCode::NotFound, fmt::format("object {} can't be restored because it's not found", sha1));
  }
  return done;
}

// ---- writing ----------------------------------------------------------------

Result<BlobKey> Repo::putCommit(const Commit& commit) {
  const Bytes data = commit.toData();
  if (data.empty()) return repoError(ErrorCode::General, "Commit may not be 0 bytes!");
  VOG_TRY(encrypted, stretchedCryptoKey_.encrypt(data));
  if (encrypted.empty()) return repoError(ErrorCode::General, "encrypted Commit may not be 0 bytes!");
  VOG_TRY(sha1, SHA1Hash::hashData(encrypted));
  // Where this commit would send the trees pack on its way, the data it
  // names is stored, and shown whole, first: a job that fails or is killed
  // after that leaves no commit whose data is stored nowhere. (Otherwise
  // the head's move commits the blobs pack before the trees pack.)
  if (treesPackSet_->putWouldCommit(encrypted.size())) {
    VOG_TRYV(blobsPackSet_->commit());
    VOG_TRYV(doze_->proveWritesShownLate());
  }
  VOG_TRYV(treesPackSet_->putData(encrypted, sha1, takeStoreAgain(sha1)));
  return BlobKey::createWithSHA1(sha1, StorageType::S3, true, false);
}

Result<BlobKey> Repo::putTree(const Tree& tree) {
  const Bytes data = tree.toData();
  if (data.empty()) return repoError(ErrorCode::General, "Tree may not be 0 bytes!");
  VOG_TRY(deflated, Gzip::gzipDeflate(data));
  if (deflated.empty()) return repoError(ErrorCode::General, "deflated Tree may not be 0 bytes!");
  VOG_TRY(encrypted, stretchedCryptoKey_.encrypt(deflated));
  if (encrypted.empty()) return repoError(ErrorCode::General, "encrypted deflated Tree may not be 0 bytes!");
  VOG_TRY(sha1, SHA1Hash::hashData(encrypted));
  VOG_TRYV(treesPackSet_->putData(encrypted, sha1, takeStoreAgain(sha1)));
  return BlobKey::createWithSHA1(sha1, StorageType::S3, true, true);
}

Result<BlobKey> Repo::putData(std::span<const std::uint8_t> data, bool compressed,
                              DataTransferDelegate* dataTransferDelegate,
                              const std::vector<BlobKey>* existingBlobKeys) {
  VOG_TRY(encrypted, encryptAndHashData(data));
  return putEncryptedData(encrypted.ciphertext, encrypted.sha1, compressed, dataTransferDelegate, existingBlobKeys);
}

Result<Repo::EncryptedData> Repo::encryptAndHashData(std::span<const std::uint8_t> data) const {
  VOG_TRY(ciphertext, stretchedCryptoKey_.encrypt(data));
  VOG_TRY(sha1, SHA1Hash::hashData(ciphertext));
  return EncryptedData{std::move(ciphertext), std::move(sha1)};
}

Result<BlobKey> Repo::putEncryptedData(std::span<const std::uint8_t> encrypted, const std::string& sha1,
                                       bool compressed, DataTransferDelegate* dataTransferDelegate,
                                       const std::vector<BlobKey>* existingBlobKeys) {
  if (existingBlobKeys) {
    for (const BlobKey& existing : *existingBlobKeys) {
      if (existing.sha1() == sha1) return existing;
    }
  }
  const StorageType storageType = dataStorageType();
  const bool again = takeStoreAgain(sha1);
  if (encrypted.size() < PackSet::maxPackItemSizeBytes()) {
    VOG_TRYV(blobsPackSet_->putData(encrypted, sha1, again));
  } else {
    // Asked with the bytes: a copy the destination lists counts only where
    // it fits them.
    bool stored = false;
    if (!again) {
      VOG_TRY(listed, doze_->containsObjectOfBytes(encrypted, sha1, storageType));
      stored = listed;
    }
    if (!stored) VOG_TRYV(doze_->putData(encrypted, sha1, storageType, dataTransferDelegate));
  }
  return BlobKey::createWithSHA1(sha1, storageType, true, compressed);
}

// ---- thinning and reachability ---------------------------------------------

Result<CommitList::Condensed> Repo::condensedBlobKeyListForHead(const BlobKey& headBlobKey) {
  VOG_TRY(list, CommitList::create(headBlobKey, *this));
  if (list.isTruncated()) {
    return repoError(kErrorHistoryNotWhole,
                     fmt::format("commit history of bucket {} ends at missing commit {}; not thinning it",
                                 uuidOf(bucket_), list.missingCommitBlobKey()->sha1()));
  }
  CommitList::Condensed condensed = list.condensedBlobKeys(clock_.currentDate());
  // A chain read past a damaged commit is written again without it, so
  // that every reader's chain goes on past it too.
  if (!list.lostCommitBlobKeys().empty()) condensed.isModified = true;
  return condensed;
}

Result<std::vector<BlobKey>> Repo::allCommitBlobKeys() {
  std::vector<BlobKey> keys;
  auto head = headBlobKey();
  if (!head) {
    if (head.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return keys;
    return std::unexpected(head.error());
  }
  std::unordered_set<std::string> seen;
  std::optional<BlobKey> key = *head;
  while (key) {
    if (!seen.insert(key->sha1()).second) {
      return repoError(ErrorCode::General, fmt::format("commit chain comes back to commit {}", key->sha1()));
    }
    VOG_TRY(commit, commitForBlobKey(*key));
    keys.push_back(*key);
    key = commit.parentCommitBlobKey();
  }
  return keys;
}

Result<void> Repo::addSHA1sForCommitBlobKey(const BlobKey& commitBlobKey, std::unordered_set<std::string>& sha1s) {
  const std::string sha1 = commitBlobKey.sha1();
  if (sha1s.contains(sha1)) return {};
  VOG_TRY(commit, commitForBlobKey(commitBlobKey));
  VOG_TRYV(addSHA1sForTreeBlobKey(commit.treeBlobKey(), sha1s));
  sha1s.insert(sha1);
  return {};
}

Result<void> Repo::addSHA1sForTreeBlobKey(const BlobKey& treeBlobKey, std::unordered_set<std::string>& sha1s,
                                          bool passOverMissing) {
  // Depth-first with an explicit stack; a tree's SHA-1 goes into the set when
  // it is first met, so each tree is read once and a cycle cannot loop. A
  // missing tree passed over leaves the rest of the stack to be walked, so
  // no tree in the set has children left out.
  std::vector<BlobKey> pending{treeBlobKey};
  while (!pending.empty()) {
    const BlobKey key = std::move(pending.back());
    pending.pop_back();
    if (!sha1s.insert(key.sha1()).second) continue;
    auto loaded = treeForBlobKey(key);
    if (!loaded && passOverMissing && isUnreadableObjectError(loaded.error())) {
      LogWarn("tree {} of {} cannot be read ({}); passing over it", key.sha1(), uuidOf(bucket_),
              loaded.error().description());
      continue;
    }
    VOG_TRY(tree, std::move(loaded));
    if (tree.xattrsBlobKey()) sha1s.insert(tree.xattrsBlobKey()->sha1());
    if (tree.aclBlobKey()) sha1s.insert(tree.aclBlobKey()->sha1());
    std::vector<BlobKey> subtrees;
    for (const auto& [name, node] : tree.nodes()) {
      if (node.isTree()) {
        if (node.dataBlobKeys().size() != 1) {
          return fail(commitTrimmerErrorDomain(), ErrorCode::General,
                      fmt::format("unexpected tree {} node {} has {} dataBloKeys (expected 1)", key.description(), name,
                                  node.dataBlobKeys().size()));
        }
        subtrees.push_back(node.dataBlobKeys().front());
      } else {
        for (const BlobKey& dataKey : node.dataBlobKeys()) sha1s.insert(dataKey.sha1());
      }
      if (node.xattrsBlobKey()) sha1s.insert(node.xattrsBlobKey()->sha1());
      if (node.aclBlobKey()) sha1s.insert(node.aclBlobKey()->sha1());
    }
    // Children are walked in name order.
    for (auto it = subtrees.rbegin(); it != subtrees.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

Result<void> Repo::rewritePacks() {
  // Nothing may wait in a builder while packs are replaced underneath, and
  // the pack sets' in-memory indexes name the old packs afterwards: commit
  // first, and start over with fresh pack sets (they load lazily) at the end.
  VOG_TRYV(treesPackSet_->commit());
  VOG_TRYV(blobsPackSet_->commit());
  auto done = [&]() -> Result<void> {
    VOG_TRY(rewriter, S3PackSetRewriter::create(*this, *doze_));
    VOG_TRYV(rewriter->rewritePackSetWithName(treesPackSet_->packSetName()));
    if (bucket_.storageType() == StorageType::S3) {
      VOG_TRYV(rewriter->rewritePackSetWithName(blobsPackSet_->packSetName()));
    }
    return {};
  }();
  const std::string uuid = uuidOf(bucket_);
  treesPackSet_ = std::make_unique<PackSet>(*doze_, StorageType::S3, uuid + "-trees", true, false);
  blobsPackSet_ = std::make_unique<PackSet>(*doze_, dataStorageType(), uuid + "-blobs", false, false);
  setClock(clock_);
  return done;
}

}  // namespace vog
