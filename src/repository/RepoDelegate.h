// RepoDelegate is told by a Repo about changes of its head reference: a move
// once it has been confirmed at the destination, and a deletion once it is
// done; it is asked before a move, told right after the head is written,
// and told of a move its reflog does not record. The backup engine
// implements it to pass head changes on to the agent, to hold a head back
// where the destination no longer holds the salt the job encrypts under,
// and to put that salt back where another set-up's landed just before the
// head was written.
// Called on the repository's own thread; the delegate must outlive the Repo.
#pragma once
#include <optional>

#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class Repo;

class RepoDelegate {
 public:
  virtual ~RepoDelegate() = default;
  // Before the head is written (its packs are stored): an error leaves the
  // head where it is and fails the move with it.
  [[nodiscard]] virtual Result<void> headBlobKeyWillChange(Repo& repo, const BlobKey& newHeadBlobKey) {
    (void)repo;
    (void)newHeadBlobKey;
    return {};
  }
  // The reflog entry of a head move could not be written (the move goes on):
  // a later repair of a lost head may then not know this commit by it.
  virtual void headMoveWasNotRecorded(Repo& repo, const BlobKey& newHeadBlobKey, const Error& error) {
    (void)repo;
    (void)newHeadBlobKey;
    (void)error;
  }
  // Right after the head was written, before it is read back: an error
  // fails the move with it (the head stays written).
  [[nodiscard]] virtual Result<void> headBlobKeyWasWritten(Repo& repo, const BlobKey& newHeadBlobKey) {
    (void)repo;
    (void)newHeadBlobKey;
    return {};
  }
  // oldHeadBlobKey is nullopt for the first head of a folder.
  virtual void headBlobKeyDidChange(Repo& repo, const std::optional<BlobKey>& oldHeadBlobKey,
                                    const BlobKey& newHeadBlobKey, bool rewrite) = 0;
  virtual void headBlobKeyWasDeletedForRepo(Repo& repo) = 0;
};

}  // namespace vog
