// MissingRRSObjectFinderDelegate is asked by a MissingRRSObjectFinder, before
// each listed object, whether to wait. A failed Result stops the search with
// its error. Called on the finder's thread.
#pragma once
#include "groundwork/shared/Error.h"

namespace vog {

class MissingRRSObjectFinderDelegate {
 public:
  virtual ~MissingRRSObjectFinderDelegate() = default;
  // true: paused (the finder sleeps 1 second and asks again).
  [[nodiscard]] virtual Result<bool> missingRRSObjectFinderPauseRequested() = 0;
};

}  // namespace vog
