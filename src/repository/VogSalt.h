// VogSalt gets and saves the computer's 8-byte salt, which with the user's
// password derives the stretched encryption key of every folder of one
// computer at one destination. It keeps a local copy ("salt.dat" under the
// cache folder), but never hands out a salt the destination does not hold:
// a local copy is compared with the destination's before it is used (once
// per job inside a JobScope, else on every call), a destination salt that
// differs is an error, and a missing one is put back from the local copy.
// It never replaces a salt at the destination: a salt is written only with
// the destination's create-only write, after two reads found none, and only
// where no folder of the computer has a head there or the salt decrypts one
// (a 404 can be false, and a stale local copy must not take the place of the
// real salt). A salt read that arrives damaged (not 8 bytes, or not matching
// the digest the service sends with it) is read again, and one of 8 bytes
// that differs is read once more before it is believed; a missing one is
// asked for again before it is believed; a salt taken from the destination
// without a local copy is kept only once two reads agree and, where the
// computer's folders have heads there, one of them decrypts under it. Bytes
// that do not match the digest are taken all the same where something
// vouches for them (they are the local copy, the salt just written, or a
// head decrypts under them): some servers send digests that are not of the
// bytes; that is noted for the destination only once a second answer brings
// the same bytes under the same digest (DigestTrust). A salt stored
// damaged never encrypted anything and is replaced under the rules of a
// missing one. Where the server refuses the
// create-only write, a plain write follows the same checks, and every write
// is read back; after every write each encrypted head must decrypt under
// the salt written (another set-up may have written and backed up between
// this one's checks and its write, plainly or on a server that ignores the
// condition); a salt written so that decrypts no head is removed again.
// Every head of the computer counts, found by its folder list as well as by
// the listing of heads, and read: where heads exist, a salt under which none
// decrypts protects nothing. A head whose commit cannot be read (damaged,
// or a name that still parses for a commit that never existed) tells
// nothing of a salt: the folder's other commits and trees stand in for it
// (those its reflog names, then those its trees packs hold; a bounded few,
// see SaltWitnesses), and without a local copy, where no head reads, so do
// those of folders without a head. So a salt is taken without a local copy
// only where something stored that reads decrypts under it, or where
// nothing of the computer encrypted under a salt reads there at all. A destination salt under which no head
// decrypts while the local copy decrypts them all is replaced by the local
// copy; where no folder has an encrypted head, the destination's salt is
// taken (neither encrypts a backup); a head that decrypts under none of the
// salts tried is damaged or not this computer's, and no sign of a race. A
// create-only write whose stored copy is shown damaged is read again (the
// read-back may have been what was damaged) and, where other bytes are
// stored and no head decrypts under them, they are removed and the salt
// written again. Around a job's first head move the salt is read again,
// before and right after the write (see confirmBeforeHeadMove and
// confirmAfterHeadWrite).
// Whoever puts a salt where none was (or a damaged one) first removes this
// computer's cached object lists and pack sets. No copy of a salt is
// destroyed: a local copy that is replaced, and a destination salt that is
// replaced, are kept beside the local copy as "salt-<hex>.dat".
// Holds no salt itself; one thread at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "destinations/Target.h"
#include "destinations/TargetConnection.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/RepoClock.h"

namespace vog {

class DozeImpl;
class PackSet;

class VogSalt {
 public:
  static constexpr std::string_view errorDomain() { return "VogSaltErrorDomain"; }
  static constexpr std::size_t kSaltLength = 8;

  // While one lives, a salt confirmed at the destination is not asked for
  // again in this process until its local copy changes: a job opens one for
  // its whole run, so each job compares once. Scopes nest.
  class JobScope {
   public:
    JobScope();
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
  };

  VogSalt(Target target, std::string computerUUID)
      : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

  // The salt confirmed at the destination. A local copy of 8 bytes is
  // compared with the destination's (unless this job already did): the same
  // salt is the answer; a different one fails with -1 naming both and
  // nothing else happens; a missing one (-2 twice) is put back from the
  // local copy first, as saveSalt says; any other failure to read it is the
  // answer. A local copy that differs from two agreeing reads gives way to
  // the destination's salt where more of the encrypted heads (all of them
  // are tried) decrypt under that salt than under the copy, or where no
  // folder has an encrypted head there (the copy is kept beside); where
  // heads exist, none decrypts under the destination's salt
  // and every one under the local copy (every head read), the local copy is
  // put back in its place (the replaced one kept beside). Without a local
  // copy the destination's salt, once two reads agree and, where heads
  // exist, one decrypts under it, is the answer and becomes the local copy
  // (a salt under which no head decrypts is -1, naming a race); a salt
  // missing there is the connection's -2; a salt under which nothing a
  // folder stored decrypts, where its head's commit cannot be read, is -1
  // saying so. Where the destination keeps several whole
  // copies, the one that decrypts the most heads is taken; once the salt is
  // confirmed the other copies go. Bytes that do not match the digest the
  // service sent are taken where they are the local copy's or a head
  // decrypts under them, else fail with DigestMismatch naming both causes
  // (damage on the way, a server whose digests are not of the bytes).
  [[nodiscard]] Result<Bytes> saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Puts the salt at the destination when the destination reports none
  // (-2) on two reads, and into the local copy. The same salt there
  // already: nothing is written remotely. A different one: -1 naming both,
  // nothing written. Any other failure to read the destination's salt fails
  // without writing. Before the write, each folder of the computer with a
  // head there is looked at: unless the salt decrypts one of those heads'
  // commits (with the computer's encryption password), -1 naming the salt
  // and a folder, nothing written. The write is create-only: a salt that
  // appeared meanwhile is compared as above, never replaced. Where the
  // server refuses the condition (-36), a plain write is made instead, and
  // any write is read back: a salt that then differs is -1, nothing kept
  // locally. After any write every encrypted head that appeared meanwhile
  // must decrypt under the salt (a server may take the create-only write
  // without honouring it): else -1 telling the race, nothing kept locally,
  // and where no head decrypts under the salt written it is removed again.
  [[nodiscard]] Result<void> saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate);
  // Before a job moves a head: the destination, read afresh (not the job's
  // memory of confirmed salts), still holds `salt`, the one the job
  // encrypts under; the head must not move otherwise (-1). None there (two
  // reads): the set was deleted, or a set-up took its salt away. Another
  // salt is told as another set-up's only on evidence: a head decrypts
  // under it, or two reads that agree on it still read so after
  // kSaltRereadWait (on `clock`); our salt then is a stale answer before.
  // Anything else is told as reads of the salt that disagree.
  [[nodiscard]] Result<void> confirmBeforeHeadMove(std::span<const std::uint8_t> salt,
                                                   TargetConnectionDelegate* delegate, const RepoClock& clock) const;
  // Right after a job's first head write (of folder `folder`): the
  // destination still holds `salt`. Where two reads agree on another salt
  // (another set-up's, that landed between the check before the write and
  // the write) and no head decrypts under it, `salt` is put back at once
  // (the other kept beside the local copy) and the answer says so; where a
  // head decrypts under it, or reads disagree, -1 says so (the head stays
  // written). A salt that reads as absent fails nothing: absence on reads
  // proves nothing, and the next job's check before its head move sees it.
  [[nodiscard]] Result<std::optional<std::string>> confirmAfterHeadWrite(std::span<const std::uint8_t> salt,
                                                                         std::string_view folder,
                                                                         TargetConnectionDelegate* delegate) const;
  // The salts this computer keeps for the destination, with their paths:
  // the local copy, then the copies kept beside it ("salt-<hex>.dat").
  std::vector<std::pair<Bytes, std::string>> keptSalts() const;
  // The first of keptSalts under which `ciphertext`, a stored commit,
  // decrypts with the computer's encryption password; none when none does.
  [[nodiscard]] Result<std::optional<std::pair<Bytes, std::string>>> keptSaltDecryptingCommit(
      std::span<const std::uint8_t> ciphertext) const;
  // A new random salt, saved as above (so it fails where a salt exists).
  [[nodiscard]] Result<Bytes> createSaltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Removes the salt at the destination; the local copy stays.
  [[nodiscard]] Result<void> deleteSalt();

  // How many times this process wrote a salt where the destination had
  // none. A job whose salt check makes the count grow put back a salt the
  // destination had lost: it was emptied, and no cache of what is stored
  // there can be trusted.
  static std::uint64_t saltsPutBack();

  // "<user library>/Cache.noindex/<destination UUID>/<computer UUID>/salt.dat".
  std::string localPath() const;
  // Where a salt replaced here is kept: "salt-<hex>.dat" beside the local copy.
  std::string keptCopyPath(std::span<const std::uint8_t> salt) const;
  // The destination's salt once two reads agree, kept as the local copy.
  [[nodiscard]] Result<Bytes> saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<Bytes> createRandomSalt();

 private:
  // A folder whose head is encrypted under a salt, and which of the salts
  // tried decrypt its commit (in their order); none where its head or
  // commit could not be read (`unreadable` says why; `damaged` where the
  // head is damaged or its commit damaged or missing, not for an outage).
  // Where the head's commit could not be read, the folder's other stored
  // commits and trees stand in for it where some read (SaltWitnesses): a
  // salt decrypts the folder where one of them decrypts under it; `instead`
  // then says why the head's commit could not be read (or that the folder
  // has no head), and `othersRead` how many objects were read in its place.
  struct HeadTrial {
    std::string folder;
    std::vector<bool> decrypts;
    std::string unreadable;
    bool damaged = false;
    std::string instead{};
    std::size_t othersRead = 0;
  };
  // The keys of the salts tried, each made once (a stretched key costs a
  // derivation), and the legacy key, with the computer's password.
  class SaltKeys {
   public:
    SaltKeys(const VogSalt& owner, std::span<const Bytes> salts) : owner_(owner), salts_(salts) {}
    Result<const std::vector<CryptoKey>*> stretched();
    Result<const CryptoKey*> legacy();
    std::size_t count() const { return salts_.size(); }

   private:
    Result<void> readPassword();
    const VogSalt& owner_;
    std::span<const Bytes> salts_;
    std::optional<std::string> password_;
    std::optional<std::vector<CryptoKey>> stretched_;
    std::optional<CryptoKey> legacy_;
  };
  // The folders whose encrypted heads were tried before a write.
  using HeadsSeen = std::vector<std::string>;
  // What the heads tried say of the first salt tried: how many decrypt
  // under it, the first that does not, the first that could not be read,
  // and the first of those that could not for another cause than damage.
  struct HeadsUnderSalt {
    std::size_t decrypting = 0;
    const HeadTrial* refusing = nullptr;
    const HeadTrial* unreadable = nullptr;
    const HeadTrial* notReadThisTime = nullptr;
  };
  static HeadsUnderSalt underFirstSalt(const std::vector<HeadTrial>& trials);
  // Reads of the destination's salt, when there is no local copy, until two agree.
  static constexpr int kAgreementReads = 3;
  // Before a head move, how long an answer that shows another salt (on two
  // reads, no head under it) is waited for before it counts as another
  // set-up's.
  static constexpr std::chrono::seconds kSaltRereadWait{5};
  // Create-only writes of a salt whose stored copy is shown damaged.
  static constexpr int kSaltWrites = 3;
  // Marks the error of a salt that arrived with another length than 8.
  static constexpr std::string_view kDamagedSaltLengthKey = "damagedSaltLength";

  Result<void> checkUUID() const;
  // Where the destination keeps several whole copies of the salt (a drive
  // that lets names repeat): the one under which the most encrypted heads
  // decrypt, the agreed one on a tie or when that cannot be told.
  Bytes copyDecryptingMostHeads(TargetConnection& connection, Bytes agreed, TargetConnectionDelegate* delegate) const;
  // Once the salt is confirmed: other copies at the destination (a drive
  // that lets names repeat) go; a failure is only logged.
  void removeOtherCopies(TargetConnection& connection, std::span<const std::uint8_t> salt,
                         TargetConnectionDelegate* delegate) const;
  // The destination's salt as it is stored, read again while it arrives
  // with another length than 8 (then -1 "could not be read", marked so that
  // isDamagedSaltError tells it) or with bytes that differ from the digest
  // the service sent; a missing one is the connection's -2. Bytes that
  // differ from the digest are taken where they are one of `known` (the
  // local copy, the salt just written) or, after the last read, where a
  // head decrypts under them: the service's digests are then no digests of
  // the bytes (noted for the destination once a second answer brings the
  // same bytes under the same digest). Where that is noted already, bytes
  // that differ from the digest are taken as a plain read's. Else a
  // DigestMismatch naming both causes.
  Result<Bytes> destinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                std::span<const Bytes> known = {}) const;
  // The same, a missing one asked for once more before it is believed.
  Result<Bytes> destinationSaltBelievingAbsenceTwice(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                                     std::span<const Bytes> known) const;
  // The bytes of a DigestMismatch where a head decrypts under them; else
  // the DigestMismatch "the ETag the server sent (…) is not the MD5 of the
  // salt that arrived: …".
  Result<Bytes> saltVouchedForByHeads(TargetConnection& connection, const Error& mismatch,
                                      TargetConnectionDelegate* delegate) const;
  // Where no head can vouch: at an S3 server, a pack of this computer read
  // whole (its bytes hash to its name, which no damage gives) under a
  // listed ETag that is not their MD5 shows that the server's ETags are no
  // MD5s. The evidence in words where a pack shows it; nullopt where none
  // does (no pack, or every pack tried has its MD5 as its ETag).
  Result<std::optional<std::string>> packShowingETagsAreNoMD5s(TargetConnectionDelegate* delegate) const;
  // `bytes`, known to be the salt, arrived with a digest that is not theirs
  // (`mismatch`). One such answer proves nothing of the service (the digest
  // may have been damaged on the way): the note that its digests are not
  // of the bytes is made only where another read brings the same bytes
  // under the same digest.
  void noteDigestsAreNotOfTheBytesOnASecondAnswer(TargetConnection& connection, const Error& mismatch,
                                                  const Bytes& bytes, std::string_view evidence,
                                                  TargetConnectionDelegate* delegate) const;
  static bool isDamagedSaltError(const Error& error);
  // The destination's salt once two of at most kAgreementReads reads agree;
  // -1 when none do. `known` as for destinationSalt.
  Result<Bytes> agreedDestinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                      std::span<const Bytes> known) const;
  // Compares an 8-byte local copy with the destination's (see above). The
  // salt to use: the local copy (put back over a destination salt that
  // decrypts no head, see settleDifferingSalts), or the destination's where
  // two reads agree on it and more heads decrypt under it (the local copy is
  // then replaced).
  Result<Bytes> confirmLocalCopy(Bytes local, TargetConnectionDelegate* delegate);
  // The destination's salt equals `local`, or is put there from it (the
  // rules of saveSalt); a salt stored damaged (not 8 bytes, on two reads) is
  // replaced under the same rules. The local copy is not touched. On
  // "differs", *agreedRemote (when given) is set to the destination's salt
  // if two reads agreed on it.
  Result<void> agreeWithDestination(TargetConnection& connection, std::span<const std::uint8_t> local,
                                    TargetConnectionDelegate* delegate, Bytes* agreedRemote) const;
  // Removes this computer's cached object lists and pack sets (S3 and
  // Glacier); -1 naming the path when one stays.
  Result<void> forgetCachedObjectLists() const;
  // The create-only write; where the server refuses the condition, a plain
  // one. Then the salt is read back and must be the one written.
  Result<void> writeSalt(TargetConnection& connection, std::span<const std::uint8_t> salt, const HeadsSeen& before,
                         TargetConnectionDelegate* delegate) const;
  // Equal, or -1 "differs" when a second read differs too (setting
  // *agreedRemote when the two reads agree).
  Result<void> compareWithDestination(TargetConnection& connection, Bytes remote, std::span<const std::uint8_t> local,
                                      TargetConnectionDelegate* delegate, Bytes* agreedRemote) const;
  // Before a salt is put where none is: succeeds when no folder of the
  // computer has an encrypted head at the destination, or the salt
  // decrypts one of them (the heads that do not decrypt under it are
  // logged as damaged or foreign); else -1 beginning with `why`. The
  // heads seen.
  Result<HeadsSeen> checkHeadsDecryptUnder(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                           std::string_view why, TargetConnectionDelegate* delegate) const;
  // Every encrypted head of the computer tried under each salt, in the
  // order of the folders' UUIDs: the folders of its folder list and those
  // the listing of heads shows (a listing that leaves one out does not hide
  // it), each head read. A head whose commit is damaged or missing is
  // judged by the folder's other commits and trees where some read. With
  // `headlessFolders`, where nothing else tells of the first salt (no head
  // that reads, none that could not be read this time), the folders without
  // a head that stored something are tried too, after the others. An error
  // where a listing or the password cannot be read.
  Result<std::vector<HeadTrial>> tryEveryHead(TargetConnection& connection, std::span<const Bytes> salts,
                                              TargetConnectionDelegate* delegate, bool headlessFolders = false) const;
  // The folders of the folder list and of the listing of heads; *listed
  // gets those of the listing.
  Result<std::set<std::string>> foldersWithHeads(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                                 std::set<std::string>* listed) const;
  // The trial of a folder whose head's commit could not be read (`why`), or
  // that has no head, made from its other stored commits and trees; nullopt
  // where none of them under a salt reads; one that could not be read this
  // time on an outage.
  Result<std::optional<HeadTrial>> triedByOtherObjects(DozeImpl& doze, PackSet& trees, const std::string& folder,
                                                       std::string_view why, SaltKeys& keys) const;
  // How a message names what of the folder a salt was tried against.
  static std::string triedText(const HeadTrial& trial);
  // The local copy differs from the destination's salt, on which two reads
  // agree: the destination's salt where more heads decrypt under it, or
  // where no folder has an encrypted head (the local copy replaced, and
  // kept beside); the local copy where heads exist,
  // every one was read, none decrypts under the destination's salt and all
  // under the local copy (it is put back at the destination); else the
  // error `differs`.
  Result<Bytes> settleDifferingSalts(TargetConnection& connection, const Bytes& remote, const Bytes& local,
                                     const Error& differs, TargetConnectionDelegate* delegate) const;
  // Replaces `remote`, a destination salt under which no head decrypts, by
  // `local`, under which every head there (`trials`) does: `remote` is kept
  // beside the local copy first.
  Result<void> putLocalSaltBackOver(TargetConnection& connection, const Bytes& remote, const Bytes& local,
                                    const std::vector<HeadTrial>& trials, TargetConnectionDelegate* delegate) const;
  // Removes the destination's salt (kept beside already) and writes `salt`
  // create-only, the folders of `trials` counting as seen before the write.
  Result<void> replaceDestinationSalt(TargetConnection& connection, const Bytes& salt,
                                      const std::vector<HeadTrial>& trials, TargetConnectionDelegate* delegate) const;
  // After the `writes`-th create-only write of `salt` failed `damaged`
  // (DamagedWrite): true where the salt reads whole after all (the
  // read-back was damaged on the way); false where what this write stored
  // was removed, to be written again (it is damaged and no head decrypts
  // under it; 8 bytes are kept beside the local copy); -1 where it is left
  // as it is (kSaltWrites writes made, a head under it, or unreadable).
  Result<bool> settleDamagedSaltWrite(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                      const Error& damaged, int writes, TargetConnectionDelegate* delegate) const;
  // After any write (`plain` or create-only): every encrypted head that was
  // not among `before` decrypts under the salt written, else -1 saying
  // another set-up's backups were cut off; where none decrypts under it,
  // the salt written is removed again. Heads among `before` that do not
  // decrypt are damaged or foreign, no sign of a race.
  Result<void> checkEveryHeadDecryptsAfterWrite(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                                bool plain, const HeadsSeen& before,
                                                TargetConnectionDelegate* delegate) const;
  // The folders whose head the listing of heads shows.
  Result<std::vector<std::string>> headFolderUUIDs(TargetConnection& connection,
                                                   TargetConnectionDelegate* delegate) const;
  // The stored commit of the folder's head, or none when the folder has no
  // head (`listed`: the listing showed one, so a missing one is an error)
  // or the head is not encrypted under a salt (*headless is then set where
  // the folder has no head at all).
  Result<std::optional<Bytes>> headCommitCiphertext(DozeImpl& doze, PackSet& trees, const std::string& folder,
                                                    bool listed, bool* headless) const;
  // Logs the heads that decrypt under none of the salts tried.
  void logHeadsDecryptingUnderNoSalt(const std::vector<HeadTrial>& trials, std::string_view salts) const;
  // Without a local copy, the destination's salt is taken only where no
  // folder has an encrypted head there or one decrypts under it, a head that
  // cannot be read counting by the folder's other commits and trees (and,
  // where no head reads, the folders without a head by theirs); else -1
  // (naming a race, what of a folder it decrypts none of, or the head that
  // could not be read).
  Result<void> checkTakenSaltDecryptsAHead(TargetConnection& connection, const Bytes& salt,
                                           TargetConnectionDelegate* delegate) const;
  // Keeps `salt` as "salt-<hex>.dat" beside the local copy; its path.
  Result<std::string> keepCopy(std::span<const std::uint8_t> salt) const;
  // Writes the local copy; an 8-byte local copy of another salt is kept
  // beside it first.
  Result<void> writeLocalCopy(std::span<const std::uint8_t> salt) const;
  static Result<void> decryptsCommit(std::string_view password, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> ciphertext);
  std::string differsText(std::span<const std::uint8_t> remote, std::span<const std::uint8_t> local) const;
  // Names the destination, the computer and the local copy's bytes for the
  // job's memory of confirmed salts.
  std::string confirmationKey() const;

  static constexpr std::string_view kLocalSaltName = "the local salt";
  static constexpr std::string_view kNewSaltName = "the salt just made here";

  Target target_;
  std::string computerUUID_;
  // How messages name the salt this object puts or compares.
  std::string_view ownSaltName_ = kLocalSaltName;
};

}  // namespace vog
