#include "repository/HeadReadBack.h"

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "repository/Repo.h"

namespace vog {

Result<HeadReadBack::Kind> HeadReadBack::classify(Repo& repo, const BlobKey& received,
                                                  const std::optional<BlobKey>& oldHead, const BlobKey& newHead) {
  auto commit = repo.commitForBlobKey(received);
  if (!commit && commit.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) {
    // Another set-up's commit lies in a pack that this job's listing of the
    // set predates.
    repo.treesPackSet().forgetListing();
    commit = repo.commitForBlobKey(received);
  }
  if (!commit) {
    if (commit.error().isErrorWithDomain(Repo::errorDomain(), ErrorCode::NotFound)) return Kind::NothingHeld;
    return std::unexpected(commit.error());
  }
  if (const auto& parent = commit->parentCommitBlobKey()) {
    if (parent->isEqualToBlobKey(newHead) || amongAncestors(repo, *parent, newHead)) return Kind::Newer;
  }
  // An ancestor of the new head is an older answer, whatever the job took
  // as the old head (itself perhaps read from a replica that lags).
  if (amongAncestors(repo, newHead, received)) return Kind::Stale;
  if (oldHead && amongAncestors(repo, *oldHead, received)) return Kind::Stale;
  return Kind::OtherLine;
}

bool HeadReadBack::amongAncestors(Repo& repo, const BlobKey& from, const BlobKey& wanted) {
  BlobKey at = from;
  for (std::size_t walked = 0; walked < kMaximumAncestorsWalked; ++walked) {
    auto commit = repo.commitForBlobKey(at);
    if (!commit) {
      LogDetail("the walk along the parents of {} ends at {}: {}", from.description(), at.description(),
                commit.error().description());
      return false;
    }
    const auto& parent = commit->parentCommitBlobKey();
    if (!parent) return false;
    if (parent->isEqualToBlobKey(wanted)) return true;
    at = *parent;
  }
  return false;
}

}  // namespace vog
