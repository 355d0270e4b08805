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
// real salt). A salt read that arrives damaged (not 8 bytes) is read again,
// and one of 8 bytes that differs is read once more before it is believed.
// Holds no salt itself; one thread at a time.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/Target.h"
#include "destinations/TargetConnection.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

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

  VogSalt(Target target, std::string computerUUID) : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

  // The salt confirmed at the destination. A local copy of 8 bytes is
  // compared with the destination's (unless this job already did): the same
  // salt is the answer; a different one fails with -1 naming both and
  // nothing else happens; a missing one (-2 twice) is put back from the
  // local copy first, as saveSalt says; any other failure to read it is the
  // answer. Without a local copy the destination's salt is the answer and
  // becomes the local copy; a salt missing there is the connection's -2.
  [[nodiscard]] Result<Bytes> saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Puts the salt at the destination when the destination reports none
  // (-2) on two reads, and into the local copy. The same salt there
  // already: nothing is written remotely. A different one: -1 naming both,
  // nothing written. Any other failure to read the destination's salt fails
  // without writing. Before the write, each folder of the computer with a
  // head there is looked at: unless the salt decrypts one of those heads'
  // commits (with the computer's encryption password), -1 naming the salt
  // and the folder, nothing written. The write is create-only: a salt that
  // appeared meanwhile is compared as above, never replaced, and a
  // destination without such a write refuses.
  [[nodiscard]] Result<void> saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate);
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
  // The destination's salt, kept as the local copy.
  [[nodiscard]] Result<Bytes> saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<Bytes> createRandomSalt();

 private:
  Result<void> checkUUID() const;
  // The destination's salt as it is stored, read again while it arrives
  // with another length than 8 (then -1 "could not be read"); a missing one
  // is the connection's -2.
  Result<Bytes> destinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate) const;
  // Compares an 8-byte local copy with the destination's (see above).
  Result<void> confirmLocalCopy(std::span<const std::uint8_t> local, TargetConnectionDelegate* delegate);
  // The destination's salt equals `local`, or is put there from it (the
  // rules of saveSalt); the local copy is not touched.
  Result<void> agreeWithDestination(TargetConnection& connection, std::span<const std::uint8_t> local,
                                    TargetConnectionDelegate* delegate) const;
  // Equal, or -1 "differs" when a second read differs too.
  Result<void> compareWithDestination(TargetConnection& connection, Bytes remote, std::span<const std::uint8_t> local,
                                      TargetConnectionDelegate* delegate) const;
  // Succeeds when no folder of the computer has a head at the destination,
  // or the salt decrypts a head's commit.
  Result<void> checkHeadsDecryptUnder(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                      TargetConnectionDelegate* delegate) const;
  Result<std::vector<std::string>> headFolderUUIDs(TargetConnection& connection,
                                                   TargetConnectionDelegate* delegate) const;
  std::string differsText(std::span<const std::uint8_t> remote, std::span<const std::uint8_t> local) const;
  // Names the destination, the computer and the local copy's bytes for the
  // job's memory of confirmed salts.
  std::string confirmationKey() const;

  Target target_;
  std::string computerUUID_;
};

}  // namespace vog
