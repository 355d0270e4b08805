// Repo is the repository of one backed-up folder at one destination for one
// computer. Every object of a backup passes through it: it encrypts each one
// with the stretched key, names it by the SHA-1 of the ciphertext and places
// it in the folder's trees or blobs pack set or stores it alone; it reads
// objects back and refuses any whose fetched bytes do not hash to their key
// (CBC carries no tag, so this is the only guard against damaged data); it
// moves the head with a wait for an eventually consistent destination, writes
// the reflog, and tells its RepoDelegate about head changes. It also thins
// the commit chain, lists the objects that commits reach, and compacts the
// pack sets. Belongs to the job's one thread and takes no locks; only
// encryptAndHashData may be called from other threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/CommitList.h"
#include "repository/Doze.h"
#include "repository/HeadBase.h"
#include "repository/HeadsWritten.h"
#include "repository/HeldCommitTips.h"
#include "repository/PackSet.h"
#include "repository/ReflogEntry.h"
#include "repository/RepoClock.h"
#include "repository/RepoDelegate.h"
#include "repository/Tree.h"

namespace vog {

class TargetObjectSet;

class Repo {
 public:
  static constexpr std::string_view errorDomain() { return "RepoErrorDomain"; }
  static constexpr std::string_view commitTrimmerErrorDomain() { return "CommitTrimmerErrorDomain"; }
  // The destination did not show the new head within the re-reads.
  static constexpr std::int64_t kErrorEventualConsistencyTimeout = -19;
  // The head read back named another commit than the one written (or none
  // at all) each time it was written again.
  static constexpr std::int64_t kErrorHeadWrittenDamaged = -20;
  // The head read back named a commit that neither descends from the new
  // one nor is one it descends from: a head written at the same time, or
  // one the destination shows late.
  static constexpr std::int64_t kErrorHeadWrittenByAnotherSetUp = -21;
  // The head read again right before a move names neither the job's base
  // nor an older head, or the new head does not descend from the base, or
  // the destination refused the write over each version it showed. Nothing
  // was written; a later job starts from the head as it then reads.
  static constexpr std::int64_t kErrorHeadMovedSinceJobBegan = -22;
  // The head reads older than one this computer wrote or read after it (a
  // destination that shows writes late) at every read right before a move,
  // and a write made only over the version known was refused each time:
  // nothing was written; the next backup tries again.
  static constexpr std::int64_t kErrorHeadShownLate = -23;
  // The head's chain cannot be read whole (it ends at a commit that cannot
  // be read): it is not thinned.
  static constexpr std::int64_t kErrorHistoryNotWhole = -25;
  // Re-reads, after waits, of a head that answers older than the job's
  // base (an ancestor of it), or as absent where the base was read whole,
  // right before a move.
  static constexpr int kHeadRereadsBeforeMove = 4;
  // A moved head is read back at once; these are the waited re-reads after
  // that before giving up, and the longest wait before one.
  static constexpr int kHeadConfirmationAttempts = 21;
  static constexpr std::chrono::seconds kMaxHeadWait{30};
  // Writes of a head that reads back damaged, after the first.
  static constexpr int kHeadRewrites = 3;
  // User information of the error of an object whose fetched bytes do not
  // hash to its key (damaged at rest or on the way): 1.
  static constexpr std::string_view kDamagedObjectKey = "VogDamagedObject";
  // Reflog entries read, newest first, for the newest commit still held.
  static constexpr std::size_t kMaximumReflogEntriesRead = 100;
  // Heads and commits visited by one ancestry question.
  static constexpr std::size_t kMaximumAncestryNodes = 400;
  // What the cleanup and the budget keep besides the heads: the chains of
  // the commits named by the reflog entries of the last kReflogKeptDays
  // days, or by the newest kReflogKeptEntries entries, whichever are more,
  // so that a head moved in error can be put back. Never more than
  // kMaximumReflogEntriesKept entries are read (one request each).
  static constexpr int kReflogKeptDays = 30;
  static constexpr std::size_t kReflogKeptEntries = 100;
  static constexpr std::size_t kMaximumReflogEntriesKept = 3000;

  // Opens the repository: the password comes from the shared AppKeychain
  // (name: last path component of the destination endpoint's path, account:
  // the folder's computer UUID); a missing one fails with the keychain's error.
  [[nodiscard]] static Result<std::unique_ptr<Repo>> create(Bucket bucket, bool loadExistingMutablePackFiles,
                                                            std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                            std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                            TargetConnectionDelegate* targetConnectionDelegate,
                                                            RepoDelegate* repoDelegate);
  // The same with the password given: legacy key, computer salt (VogSalt),
  // stretched key, storage layer (DozeImpl), then the two pack sets.
  [[nodiscard]] static Result<std::unique_ptr<Repo>> create(Bucket bucket, std::string_view encryptionPassword,
                                                            bool loadExistingMutablePackFiles,
                                                            std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                            std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                            TargetConnectionDelegate* targetConnectionDelegate,
                                                            RepoDelegate* repoDelegate);
  // Over a storage layer and keys the caller made (tests, tools).
  Repo(Bucket bucket, CryptoKey cryptoKey, CryptoKey stretchedCryptoKey, std::unique_ptr<Doze> doze,
       bool loadExistingMutablePackFiles, TargetConnectionDelegate* targetConnectionDelegate,
       RepoDelegate* repoDelegate);
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The clock, sleeper and stop flag of head moves and thinning; also used
  // by the pack sets while they wait for restored packs.
  void setClock(RepoClock clock);
  // This computer's record of the heads it wrote for the folder (set by
  // create, for the jobs' repositories): a head read that names one written
  // earlier than the base, or an ancestor of the base, is a late answer.
  void keepHeadsWritten(HeadsWritten record) { headsWritten_ = std::move(record); }
  const std::optional<HeadsWritten>& headsWritten() const { return headsWritten_; }
  const RepoClock& clock() const { return clock_; }

  // ---- Head
  // "no head" is -2 "head blob key not found for bucket {}".
  [[nodiscard]] Result<BlobKey> headBlobKey();
  // The same with the destination's version of it ("" where it names none).
  [[nodiscard]] Result<Doze::VersionedHead> headBlobKeyWithVersion();
  // Whether `older` is an ancestor of `than`, as far as anything read or
  // kept tells: this computer's record (each head it wrote to the head that
  // write went forward from), the reflog entries this job read (namedHeads),
  // and the parents of the commits that read. A head is older than another
  // only so: never by its name, a date, or the order of writes. A head read
  // that is older than the one a job knows is a late answer, never a move.
  // NotOlder only where the walk from `than` went through every link to its
  // end; a walk cut short by its bound, or at a commit that cannot be read,
  // that did not meet `older` tells nothing (Unknown).
  enum class Ancestry { Older, NotOlder, Unknown };
  [[nodiscard]] Result<Ancestry> ancestryOf(const BlobKey& older, const BlobKey& than);
  // Whether ancestry shows `older` to be an ancestor of `than`.
  [[nodiscard]] Result<bool> isOlderHead(const BlobKey& older, const BlobKey& than);
  // Of `heads`, those no other one of them is newer than, each once, in the
  // order given.
  [[nodiscard]] Result<std::vector<BlobKey>> newestOf(const std::vector<BlobKey>& heads);
  // The heads the folder's reflog names (each entry's new head, newest entry
  // first, each once), from the newest kMaximumReflogEntriesRead entries;
  // each entry's link from its old head to its new one is kept for
  // isOlderHead. Entries that are gone or do not parse are passed over; a
  // failed listing or read fails.
  [[nodiscard]] Result<std::vector<BlobKey>> namedHeads();
  // Where a chain meets a commit that cannot be read: the commits it goes
  // on with past it, its parent (as far as anything tells) first, the
  // others lines that stay with the folder's history. As the folder's
  // reflog names them: the heads the moves to it went forward from (a
  // move's own entry first, then the chains a rewrite to it replaced); the
  // entries named up to a day after `child`'s date are read first (the
  // move to a commit comes before any backup made on top of it), at most
  // 2 * kMaximumReflogEntriesRead. Where no entry names it: the tips of the
  // lines the trees packs hold (HeldCommitTips, with the reflog's rewrites
  // read and this computer's own heads) that are not of `above` (the chain
  // walked down to it). Empty where the move to it went forward from no
  // head (it began the folder's history), or where nothing older is held.
  [[nodiscard]] Result<std::vector<BlobKey>> commitsPast(const BlobKey& unreadable, std::optional<Date> child,
                                                         const std::vector<BlobKey>& above);
  // Whether the object error says its stored bytes are not the object's:
  // bytes taken as the stored copy (by the destination's digest of what it
  // stores, or read alike twice) that do not hash to the name. Not bytes
  // the destination's digest shows damaged on the way. No wait for a
  // listing mends it. A part of the one class below.
  static bool isDamagedObjectError(const Error& error);
  // Whether the object error says only that the object could not be read
  // (not found, in no pack that reads whole, or damaged at rest or on the
  // way), not an outage: the one class every reader of commits and trees
  // acts on (a head's commit, an old tree whose files are then read again,
  // a validation that counts it missing, a count of what commits need that
  // ends without deleting). Only what is not at the destination at all is
  // passed over by a step that deletes.
  static bool isUnreadableObjectError(const Error& error);
  // What this job's head moves start from (set by the job once it has
  // read the head); each confirmed move makes the new head the base. A
  // repository no job started takes the head read right before its first
  // move as its base.
  void startFrom(HeadBase base) { headBase_ = std::move(base); }
  const std::optional<HeadBase>& headBase() const { return headBase_; }
  // Every head write goes through here, and moves the head only forward:
  // a move to the base changes nothing where the destination showed the
  // base when the job began (a repository without a base reads the head
  // first for that); otherwise, once the blobs and then the trees pack sets
  // are committed and the delegate agreed, the head is read right before
  // the write, and written only where the new head descends from the base
  // (a rewrite replaces only the base) and the head reads as the base, as
  // what the destination showed when the job began, as an ancestor of the
  // base (a late answer: written over the version this computer knows
  // first, then over the version read), or as no head at all (absent or
  // damaged: over the base's version first where one is known). A first
  // backup's chain without a parent never goes over a head that reads
  // whole. Anything else fails -22 and writes nothing. The head is noted in
  // this computer's record (HeadsWritten), with the base it goes forward
  // from, before it is written; where the destination takes it, the write
  // is made only over the version known (-39 from the destination: read
  // again, kHeadRereadsBeforeMove times, then -23 for an answer that stays
  // late, -22 else; the very version the reads show, refused at every one
  // of those writes, is a server that does not keep the condition: written
  // to plainly).
  // Then the head is re-read: a write whose answer showed it whole is not
  // waited for; otherwise while the destination shows an older head (or
  // none where there was none), a stale answer, it waits 2, 4, 8, 16, then
  // 30 s; -19 after 21 re-reads; -7 when a stop is requested meanwhile. A
  // head read back that descends from the new one was written by another
  // set-up on top of it: the move succeeds, that head stays, and
  // headMovedOnByAnotherSetUp names it. One of another line fails the move
  // with -21, nothing overwritten. Only a head read back that reads as no
  // head at all, or names nothing the destination holds on two reads, was
  // stored damaged: it is written again at once, -20 when it still is
  // after kHeadRewrites. The reflog entry follows the confirmed move. A
  // current head that reads as no head at all is replaced as none.
  [[nodiscard]] Result<void> setHeadBlobKey(const BlobKey& headBlobKey, bool rewrite);
  [[nodiscard]] Result<void> deleteHeadBlobKey();
  // Where a head move of this repository was read back as a newer head that
  // another set-up of this computer wrote on top of it: that head. A later
  // move from this repository's own chain would cut it off.
  const std::optional<BlobKey>& headMovedOnByAnotherSetUp() const { return headMovedOnByAnotherSetUp_; }

  // The tips of the folder's lines, by ancestry, from every commit the
  // trees packs hold (listed again first) and the rewrite entries among the
  // newest kMaximumReflogEntriesRead of the reflog. Packed objects that are
  // damaged or no commits, and entries that are gone or do not parse, are
  // passed over; any other failure fails: no answer from a partial picture.
  [[nodiscard]] Result<HeldCommitTips> heldCommitTips();
  // The commits the folder's recent reflog entries name (new heads and old
  // heads, each once, newest entry first): the entries of the last
  // kReflogKeptDays days before `now`, or the newest kReflogKeptEntries,
  // whichever are more, at most kMaximumReflogEntriesKept. Entries that are
  // gone or do not parse are passed over; a failed listing or read fails.
  // Whether the destination holds each commit is the caller's to find out.
  [[nodiscard]] Result<std::vector<BlobKey>> recentReflogCommitBlobKeys(Date now);
  // A commit of the trees packs: its name, its parent's, its date and
  // whether it is complete.
  using PackedCommit = HeldCommitTips::Commit;
  // Every commit the trees packs hold (trees and damaged objects passed
  // over); an object that cannot be read fails: no answer from a partial
  // picture.
  [[nodiscard]] Result<std::vector<PackedCommit>> packedCommits();

  // ---- Reading (every fetched object is checked against its key's SHA-1)
  [[nodiscard]] Result<Commit> commitForBlobKey(const BlobKey& key);
  [[nodiscard]] Result<Tree> treeForBlobKey(const BlobKey& key);
  // The decrypted bytes of a data object, not decompressed.
  [[nodiscard]] Result<Bytes> dataForBlobKey(const BlobKey& key);
  // Whether the blob is stored, with its stored size when the answer came
  // with one (a Glacier key is taken as present, size unknown).
  [[nodiscard]] Result<Doze::ObjectPresence> containsBlobForBlobKey(const BlobKey& key,
                                                                    bool forceTargetCheck = false);
  [[nodiscard]] Result<bool> isObjectDownloadableForBlobKey(const BlobKey& key);
  // True when a readable copy exists or is already being made.
  [[nodiscard]] Result<bool> restoreObjectForBlobKey(const BlobKey& key, std::uint64_t forDays);

  // ---- Writing
  // Objects (SHA-1s) that a validation found missing at the destination:
  // until each is stored again in this job, it counts as absent whatever
  // the listings show (containsBlobForBlobKey), and a put of its bytes
  // stores it again beside any copy listed.
  void storeAgain(std::set<std::string> sha1s) { storeAgain_ = std::move(sha1s); }
  // Whether objects named so are still to be stored in this job.
  bool storesObjectsAgain() const { return !storeAgain_.empty(); }
  // How many of them this job stored again.
  std::size_t objectsStoredAgain() const { return storedAgain_; }
  // Stores what the pack builders hold and proves the writes the
  // destination showed late: objects stored again where no head moves.
  [[nodiscard]] Result<void> storeHeldObjects();
  // Stores what the pack builders hold, the data first, proving nothing
  // yet (the writes the destination shows late are proven by the next
  // head move).
  [[nodiscard]] Result<void> storeHeldData();
  [[nodiscard]] Result<BlobKey> putCommit(const Commit& commit);
  [[nodiscard]] Result<BlobKey> putTree(const Tree& tree);
  // Ciphertexts under 65,536 bytes go into the blobs pack set, others are
  // stored alone unless the destination holds them already. A key among
  // existingBlobKeys with the same SHA-1 is returned as it is, nothing stored.
  // Exactly encryptAndHashData followed by putEncryptedData.
  [[nodiscard]] Result<BlobKey> putData(std::span<const std::uint8_t> data, bool compressed,
                                        DataTransferDelegate* dataTransferDelegate = nullptr,
                                        const std::vector<BlobKey>* existingBlobKeys = nullptr);

  // The pure half of putData: the data's ciphertext under the stretched key
  // and the SHA-1 of that ciphertext (the object's name). It reads nothing
  // but the immutable key, so it is the one Repo call that other threads may
  // make, also while the job's thread uses the repository.
  struct EncryptedData {
    Bytes ciphertext;
    std::string sha1;
  };
  [[nodiscard]] Result<EncryptedData> encryptAndHashData(std::span<const std::uint8_t> data) const;
  // The ordered half of putData, on the job's thread: the same decisions
  // about existing keys, pack set or standalone object, for a ciphertext and
  // SHA-1 that encryptAndHashData made.
  [[nodiscard]] Result<BlobKey> putEncryptedData(std::span<const std::uint8_t> ciphertext, const std::string& sha1,
                                                 bool compressed, DataTransferDelegate* dataTransferDelegate = nullptr,
                                                 const std::vector<BlobKey>* existingBlobKeys = nullptr);

  // ---- Thinning and reachability
  // The commits to keep, newest first, and whether that differs from the
  // whole chain. A chain that ends at a missing commit is refused (-1): a
  // rewrite would silently cut off what lies beyond the gap.
  [[nodiscard]] Result<CommitList::Condensed> condensedBlobKeyListForHead(const BlobKey& headBlobKey);
  // The head and all its ancestors, newest first; empty without a head. Any
  // read error, a missing commit included, fails.
  [[nodiscard]] Result<std::vector<BlobKey>> allCommitBlobKeys();
  // Add the SHA-1 of every object reachable from the commit (not its
  // parents) or tree; walks iteratively and visits each tree once. With
  // passOverMissing, a tree that cannot be read (isUnreadableObjectError)
  // is passed over (its SHA-1 is added) and the rest of the walk goes on.
  [[nodiscard]] Result<void> addSHA1sForCommitBlobKey(const BlobKey& commitBlobKey,
                                                      std::unordered_set<std::string>& sha1s);
  [[nodiscard]] Result<void> addSHA1sForTreeBlobKey(const BlobKey& treeBlobKey, std::unordered_set<std::string>& sha1s,
                                                    bool passOverMissing = false);
  // Compacts the trees pack set, and the blobs pack set when the folder's
  // storage type is 1.
  [[nodiscard]] Result<void> rewritePacks();

  // ---- Keys and accessors
  [[nodiscard]] Result<Bytes> decryptData(std::span<const std::uint8_t> data, const BlobKey& key) const;
  [[nodiscard]] Result<Bytes> encryptData(std::span<const std::uint8_t> data, const BlobKey& key) const;
  [[nodiscard]] Result<Bytes> encryptData(std::span<const std::uint8_t> data) const;
  [[nodiscard]] Result<Bytes> decryptData(std::span<const std::uint8_t> data) const;

  const Bucket& bucket() const { return bucket_; }
  TargetConnectionDelegate* targetConnectionDelegate() const { return targetConnectionDelegate_; }
  Doze& doze() { return *doze_; }
  PackSet& treesPackSet() { return *treesPackSet_; }
  PackSet& blobsPackSet() { return *blobsPackSet_; }
  // The storage type of data objects: the folder's, with 2 replaced by 3.
  StorageType dataStorageType() const;
  // "<Repo:bucket={}>"
  std::string description() const;

 private:
  Result<Bytes> checkedCiphertext(Result<Bytes> fetched, const BlobKey& key) const;
  Result<Bytes> treesPackSetCiphertext(const BlobKey& key, std::string_view kind);
  Result<void> writeReflog(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool isRewrite);
  // The reflog's entry ids with their seconds since 2001, newest first; ids
  // that are no whole numbers are passed over.
  Result<std::vector<std::pair<std::int64_t, std::string>>> datedReflogEntryIds();
  // The entry, or none where it is gone or does not parse.
  Result<std::optional<ReflogEntry>> reflogEntry(const std::string& id);
  // The same, each entry read once in this repository's life.
  Result<std::optional<ReflogEntry>> knownReflogEntry(const std::string& id);
  // The rule of setHeadBlobKey, on the head read right before the write.
  // The head it replaces (none for a head that cannot be read).
  // What a head write goes over: the head it replaces (for the reflog), the
  // version it is written over (nullopt: not known, written plainly; a
  // value holding nullopt: only where no head is), and whether the head
  // already names the new one.
  struct MovePlan {
    std::optional<BlobKey> oldHead;
    std::optional<std::optional<std::string>> overVersion;
    bool alreadyThere = false;
    // The read right before the move was older than the base.
    bool late = false;
    // The version that read showed ("" none, or none read).
    std::string shownVersion = {};
  };
  // `refusals`: conditional writes of this move the destination refused.
  Result<MovePlan> headBeforeMove(const BlobKey& newHead, bool rewrite, int refusals);
  Result<VersionedWrite> writeHead(const BlobKey& newHead, const MovePlan& plan);
  // The head write arrived damaged at every try: kept, and noted in this
  // computer's record, so that the next job puts it right.
  void noteHeadWrittenDamaged(const BlobKey& newHead);
  // Whether `ancestor` is `from` or one of its first kMaximumAncestorsWalked
  // ancestors; an incomplete `ancestor` counts as its nearest complete
  // ancestor (a complete commit takes that as its parent, never a commit
  // in progress), and one with none is reached by any commit.
  Result<bool> descends(const BlobKey& from, const BlobKey& ancestor);
  // (older, newer) pairs read from the reflog, kept for isOlderHead.
  void noteReflogLinks(const std::vector<std::pair<std::string, std::string>>& links);
  // The heads `sha1` is known to be newer than, one step each; `*whole`
  // is cleared where a link may be missing (its commit could not be read).
  Result<std::vector<std::string>> olderLinks(const std::string& sha1, bool* whole);
  // The heads `than` is known to be newer than (its ancestors by every
  // link), at most kMaximumAncestryNodes; the walk ends early where it
  // reaches `wanted`. `whole`: the walk went through every link to its end.
  struct OlderHeads {
    std::unordered_set<std::string> heads;
    bool whole = true;
  };
  Result<OlderHeads> olderHeads(const std::string& than, const std::optional<std::string>& wanted);
  // Whether the object is to be stored again (storeAgain); it then no
  // longer is.
  bool takeStoreAgain(const std::string& sha1);
  std::unexpected<Error> refuseMove(const BlobKey& newHead, std::string_view why) const;
  // Whether the job replaces `head` knowingly (HeadBase::replacesShown,
  // otherTips): read back, it is a stale answer.
  bool isReplacedHead(const BlobKey& head) const;
  // `beforeWaiting` runs before the first wait for a stale answer.
  Result<void> confirmHead(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool rewrite, bool shownWhole,
                           const std::function<void()>& beforeWaiting);

  Bucket bucket_;
  CryptoKey cryptoKey_;
  CryptoKey stretchedCryptoKey_;
  std::unique_ptr<Doze> doze_;
  std::unique_ptr<PackSet> treesPackSet_;
  std::unique_ptr<PackSet> blobsPackSet_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  RepoDelegate* repoDelegate_;
  RepoClock clock_;
  std::optional<BlobKey> headMovedOnByAnotherSetUp_;
  std::optional<HeadBase> headBase_;
  // This computer's record's links (head -> the heads it went forward
  // from), read once until this repository writes a head.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> recordLinks_;
  // The reflog's links read in this job: new head -> old heads.
  std::unordered_map<std::string, std::set<std::string>> reflogLinks_;
  // The parent of each commit this job read for ancestry (nullopt: none,
  // or not read; `parentKnown` false for one that could not be read).
  struct ParentRead {
    std::optional<std::string> parent;
    bool read = true;
  };
  std::unordered_map<std::string, ParentRead> commitParents_;
  // The reflog entries read for commitsPast, by id, and the ids listed.
  std::unordered_map<std::string, ReflogEntry> reflogEntriesRead_;
  std::optional<std::vector<std::pair<std::int64_t, std::string>>> reflogIdsListed_;
  std::optional<std::vector<PackedCommit>> packedCommitsRead_;
  std::optional<HeadsWritten> headsWritten_;
  // Cleared once the destination refused a conditional head write.
  bool conditionalHeadWrites_ = true;
  std::set<std::string> storeAgain_;
  std::size_t storedAgain_ = 0;
};

}  // namespace vog
