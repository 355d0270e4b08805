// RepoTreeSource serves the engine's walks from a folder's repository: the
// TreeSource view of a Repo. Borrows the Repo, which must outlive it; both
// belong to the job's thread.
#pragma once
#include "engine/TreeSource.h"

namespace vog {

class Repo;

class RepoTreeSource : public TreeSource {
 public:
  explicit RepoTreeSource(Repo& repo) : repo_(repo) {}
  [[nodiscard]] Result<Tree> treeForBlobKey(const BlobKey& blobKey) override;
  [[nodiscard]] Result<bool> containsBlobForBlobKey(const BlobKey& blobKey) override;

 private:
  Repo& repo_;
};

}  // namespace vog
