// Whether a write that a destination took holds the bytes sent, decided in
// one place for every destination, so that no two of them judge the same
// answer differently. A destination makes one write and reports what its
// answer says of what it stored (the service's digest of what arrived, a
// size, or a service's word that it checked a digest sent with the write),
// and reads the object back where asked; this class decides. A write is
// stored once the destination shows it whole: the answer's digest is that
// of the bytes sent, or the object read back holds them. An answer without
// a digest of the bytes proves nothing, and the object is read back.
// Latency is not damage: a read-back that finds nothing, or another version
// than the write made, right after the write is waited for (2, 4, 8, 16,
// 30 s) before it counts (or, where the caller takes it and the answer did
// not already show the write damaged, proven later with other such writes,
// one wait for all), and one still not shown after the waits is told as not
// shown yet, not as damage; a read-back that shows other bytes is
// read again, and only reads that agree on the same other bytes (or other
// bytes the service vouches for with its own digest of what it stores) show a
// damaged write; reads that disagree were damaged on the way. An object that
// cannot be read at once (a cold storage class) is not read: the digest sent
// with the write guards it. A read-back that fails leaves the write not known
// to be stored whole, which is not damage.
// A plain write whose bytes arrive damaged is made again, a bounded number of
// times with a growing pause and while the TargetConnectionDelegate agrees;
// one that stays damaged fails with ErrorCode::DamagedWrite, and the copy it
// left stays where it is: nothing is removed on what reads show. A
// create-only write is never made again once something is stored: a plain
// write could replace what another writer put there since. Pauses go
// through RetryEngine::sleep (tests take them there). Runs on the calling
// thread; no state but the log's "said once".
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class WriteProof {
 public:
  // Writes of one object, the first included, while the bytes arrive damaged.
  static constexpr int kMaximumWrites = 4;
  // Reads back of one write that show other bytes, or arrive damaged on the
  // way, the first included.
  static constexpr int kMaximumReads = 4;
  // The waits for a write to show, in seconds, as the head confirmation waits.
  static constexpr std::array<double, 5> kLatencyWaits = {2, 4, 8, 16, 30};

  // The bytes of one write, with their digests made once for every attempt.
  class Sent {
   public:
    explicit Sent(std::span<const std::uint8_t> data) : data_(data) {}
    std::span<const std::uint8_t> data() const { return data_; }
    // The digest of the bytes, made on first use.
    [[nodiscard]] Result<Bytes> digest(ContentDigest::Kind kind);
    // A digest the caller made anyway (the Content-MD5 of a request).
    void knowDigest(ContentDigest::Kind kind, Bytes value);

   private:
    std::span<const std::uint8_t> data_;
    std::array<std::optional<Bytes>, 5> digests_;
  };

  // What the answer to one write says of what the destination stored.
  struct Answer {
    // The service's digest of what arrived; none where the answer carries
    // none that is of the bytes.
    std::optional<ContentDigest> digest;
    // False where a value of the digest's form may be something else (an
    // S3 ETag at a server that encrypts at rest): a mismatch then proves
    // nothing, and the object is read back.
    bool digestIsOfTheBytes = true;
    // Where a mismatch proves nothing: whether nothing has shown yet that
    // this destination's digests are not of the bytes. A read-back that
    // cannot be made at once (a cold class) then leaves the mismatch
    // unanswered, and it counts as damage.
    bool digestBelievedOfTheBytes = false;
    // The answer's digest or ETag as the service wrote it, for the words;
    // "" for the digest's own text.
    std::string shown;
    // Without a digest: what the answer holds instead, in words ("its
    // answer carries no ETag").
    std::string withoutDigest;
    // The version the write made, in the form reads name it (an S3 ETag
    // without "W/" and quotes); "" when the answer names none. A read-back
    // of another version shows an older (or later) write, not damage.
    std::string version;
    // The service says it checked a digest sent with the write (S3 with a
    // KMS or customer key, whose ETag is no MD5).
    bool checkedByService = false;
    // The size of what the destination holds, where it tells that.
    std::optional<std::uint64_t> storedSize;
    // The transport guards the bytes on the way (SFTP's MAC): a size that
    // fits shows the write whole and nothing is read back.
    bool guardedOnTheWay = false;
  };

  // One read of the object back.
  struct ReadBack {
    enum class State { Bytes, Missing, Cold };
    State state = State::Bytes;
    Bytes bytes;
    // The version the read names, in Answer::version's form; "" none.
    std::string version;
    // The service's own digest of what it stores came with the bytes and
    // matched them: these are the stored bytes, not damage on the way.
    bool vouched = false;
  };

  // How a write was shown stored.
  enum class Proof {
    AnswerDigest,      // the answer's digest is that of the bytes sent
    CheckedByService,  // the service checked the digest sent with the write
    Size,              // the size fits and the transport guarded the bytes
    ReadBack,          // read back whole
    Unreadable,        // cold: cannot be read at once; the sent digest guards it
    Later,             // not shown yet: to be proven with others (Later, proveLater)
  };
  struct Stored {
    Proof proof;
    // The version the whole read-back named (Proof::ReadBack).
    std::string readVersion;
  };

  // Writes that a read-back right after them found not shown yet (nothing
  // there yet), at a server that shows writes late: each
  // waiting its own 2 + 4 + 8 s in turn would make a backup of many objects
  // take hours, so they are proven together later (proveLater), with one
  // wait for all, by a caller that lets nothing rely on them before. Kept of
  // each: its path, size, digest and words, never its bytes.
  class Later {
   public:
    struct Pending {
      std::string path;
      std::uint64_t size = 0;
      Bytes md5;            // of the bytes sent
      std::string version;  // Answer::version
      std::string reason;   // why the answer proved nothing, in words
      // Answer::digest with Answer::digestBelievedOfTheBytes: a read-back
      // that cannot be made at once (a cold class) does not clear it.
      bool coldIsDamage = false;
    };
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    bool contains(std::string_view path) const;
    // Replaces what is pending at the same path (the last write counts).
    void add(Pending pending);
    std::vector<Pending> take() { return std::exchange(pending_, {}); }

   private:
    std::vector<Pending> pending_;
  };

  // What a destination does for one write. `write` makes one attempt and
  // answers what it says; `readBack` reads the object (empty: the
  // destination is not read back, and an answer that proves nothing is
  // taken); `commit` puts what the attempt stored in place once it is shown
  // whole (SFTP's rename of its temporary; empty: nothing to do). With
  // `later`, a plain write whose first read-back finds nothing there yet is
  // added there and answers Proof::Later at once.
  struct Steps {
    std::function<Result<Answer>(Sent&)> write;
    std::function<Result<ReadBack>()> readBack;
    std::function<Result<void>()> commit;
    Later* later = nullptr;
    // With `later`: a first read-back that shows the version before (a
    // write over a file) is added there too, not waited for alone.
    bool laterOverOtherVersions = false;
  };

  // What proveLater showed: the paths stored whole, and those that are not
  // (DamagedWrite where reads show them damaged, else not known).
  struct LaterOutcome {
    std::vector<std::string> proven;
    std::vector<std::pair<std::string, Error>> failed;
    // Seconds waited for the destination to show the writes, all together.
    double waited = 0;
  };

  // A plain write, made again while it arrives damaged (see above). Errors
  // of this class are in `errorDomain` (the RemoteFS's).
  [[nodiscard]] static Result<Stored> write(std::string_view errorDomain, std::string_view path,
                                            std::span<const std::uint8_t> data, const Steps& steps,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate);
  // A create-only write: made once; a damaged one fails with DamagedWrite,
  // what is stored left as it is.
  [[nodiscard]] static Result<Stored> create(std::string_view errorDomain, std::string_view path,
                                             std::span<const std::uint8_t> data, const Steps& steps,
                                             TargetConnectionDelegate* delegate);
  // Whether one attempt's answer (and, where it proves nothing, the object
  // read back) shows the bytes stored whole; DamagedWrite where it shows
  // them damaged.
  [[nodiscard]] static Result<Stored> check(std::string_view errorDomain, std::string_view path, Sent& sent,
                                            const Answer& answer, const Steps& steps,
                                            TargetConnectionDelegate* delegate);
  // Proves every write `later` holds by reading each back, in rounds: what
  // shows whole is stored, what is not shown yet is waited for once for all
  // (2, 4, 8, 16, 30 s, as a single write waits), and other bytes are read
  // again in the next round; two reads alike, or other bytes the service's
  // own digest vouches for, show a damaged write, which is not made again
  // here (its bytes are gone): it fails, and the caller's record has the
  // next write of it replace it. `stepsFor` gives the read-back of a path.
  // Fails only where the delegate refuses a wait (a stop): what is pending
  // is then given up, not proven.
  [[nodiscard]] static Result<LaterOutcome> proveLater(std::string_view errorDomain, Later& later,
                                                       const std::function<Steps(std::string_view path)>& stepsFor,
                                                       TargetConnectionDelegate* delegate);

 private:
  // The part of check that reads the object back, for an answer that
  // proves nothing (`reason` says why, in words).
  static Result<Stored> proveByReadingBack(std::string_view errorDomain, std::string_view path, Sent& sent,
                                           const Answer& answer, const std::string& reason, const Steps& steps,
                                           TargetConnectionDelegate* delegate);
};

}  // namespace vog
