/*
 * Answers tree and presence queries by forwarding them to the borrowed repository.
 */
#include "engine/RepoTreeSource.h"

#include "repository/Repo.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<Tree> RepoTreeSource::treeForBlobKey(const BlobKey& blobKey) { return repo_.treeForBlobKey(blobKey); }

Result<bool> RepoTreeSource::containsBlobForBlobKey(const BlobKey& blobKey) {
  // A failed lookup stays an error and is not turned into false.
  VOG_TRY(presence, repo_.containsBlobForBlobKey(blobKey));
  return presence.exists;
}

}  // namespace vog
