// TreeSource is the read side of one folder's repository that the engine's
// walks need: load a stored tree, and ask whether a stored object is still
// there. The folder's repository implements it; tests serve trees from
// memory. Implementations belong to the job's thread.
#pragma once
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Tree.h"

namespace vog {

class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // The tree stored under the key; a tree that is not there fails with code -2.
  [[nodiscard]] virtual Result<Tree> treeForBlobKey(const BlobKey& blobKey) = 0;
  // Whether the object is stored (always true for a Glacier vault archive key).
  [[nodiscard]] virtual Result<bool> containsBlobForBlobKey(const BlobKey& blobKey) = 0;
};

}  // namespace vog
