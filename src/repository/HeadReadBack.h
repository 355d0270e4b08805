// HeadReadBack tells what a head read back right after a head move shows,
// where it names neither the commit just written nor the old head: a head
// read back whole that names a commit the destination holds was written by
// someone, and is no damage. Another set-up of this computer that backed up
// the same folder meanwhile wrote a commit on top of the new head; a cache
// or a replica that lags answers the old head or an ancestor of it or of
// the new head;
// anything else is a head of another line. Only a head that names nothing
// the destination holds (its pack set listed again) is what a damaged write
// leaves. The walks along parents are bounded. Used on the repository's
// thread.
#pragma once
#include <cstddef>
#include <optional>

#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class Repo;

class HeadReadBack {
 public:
  enum class Kind {
    // Descends from the head just written: a newer head another set-up wrote.
    Newer,
    // The old head, or an ancestor of it or of the new head: a stale answer.
    Stale,
    // Held, and neither of the above.
    OtherLine,
    // Names no commit that the folder's trees pack set holds.
    NothingHeld,
  };

  // Parents followed from the head read back (for the new head) and from
  // the old head (for the head read back).
  static constexpr std::size_t kMaximumAncestorsWalked = 100;

  // `received` is a head under the stretched key that is neither `newHead`
  // nor `oldHead`. A failure to read its commit other than "not found" is
  // the error; a failed read along a walk ends that walk.
  [[nodiscard]] static Result<Kind> classify(Repo& repo, const BlobKey& received, const std::optional<BlobKey>& oldHead,
                                             const BlobKey& newHead);

  // Whether `wanted` is among the at most kMaximumAncestorsWalked parents
  // followed from `from` (itself not counted).
  static bool amongAncestors(Repo& repo, const BlobKey& from, const BlobKey& wanted);
};

}  // namespace vog
