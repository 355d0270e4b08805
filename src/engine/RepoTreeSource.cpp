#include "engine/RepoTreeSource.h"

#include "repository/Repo.h"

namespace vog {

Result<Tree> RepoTreeSource::treeForBlobKey(const BlobKey& blobKey) { return repo_.treeForBlobKey(blobKey); }

Result<bool> RepoTreeSource::containsBlobForBlobKey(const BlobKey& blobKey) {
  return repo_.containsBlobForBlobKey(blobKey);
}

}  // namespace vog
