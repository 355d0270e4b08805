// RepoDelegate is told by a Repo about changes of its head reference: a move
// once it has been confirmed at the destination, and a deletion once it is
// done. The backup engine implements it to pass head changes on to the agent.
// Called on the repository's own thread; the delegate must outlive the Repo.
#pragma once
#include <optional>

#include "repository/BlobKey.h"

namespace vog {

class Repo;

class RepoDelegate {
 public:
  virtual ~RepoDelegate() = default;
  // oldHeadBlobKey is nullopt for the first head of a folder.
  virtual void headBlobKeyDidChange(Repo& repo, const std::optional<BlobKey>& oldHeadBlobKey,
                                    const BlobKey& newHeadBlobKey, bool rewrite) = 0;
  virtual void headBlobKeyWasDeletedForRepo(Repo& repo) = 0;
};

}  // namespace vog
