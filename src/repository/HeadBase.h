// HeadBase is what a job's head moves start from: the head it read whole,
// no head at all where the destination holds no commit of the folder (a
// first backup), or a head it could not read, replaced by a descendant of
// the tip of a line the destination holds. A head
// is written only over its base, to a commit that descends from it (Repo
// keeps that rule at every head write).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "repository/BlobKey.h"

namespace vog {

struct HeadBase {
  enum class Kind {
    // The head was read whole: `head` names it.
    Read,
    // No head, and no commit of the folder held: a first backup.
    None,
    // The head could not be read (absent, damaged, or naming a commit that
    // could not be read): the job goes on from `head` (none: a chain begun
    // anew), the tip of a line the destination holds; `otherTips` are the
    // tips of the other lines it holds.
    Lost,
  };
  Kind kind = Kind::None;
  std::optional<BlobKey> head;
  std::vector<BlobKey> otherTips = {};
  // The destination's version of `head` as read or written (Read); "" where
  // it named none.
  std::string version = {};
};

}  // namespace vog
