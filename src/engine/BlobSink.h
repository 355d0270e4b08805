// BlobSink is the narrow view the engine's capture code has of a folder's
// repository: store these bytes, get their key back. The repository's
// putData (with the job's transfer delegate bound) is meant to sit behind it;
// tests use an in-memory sink. Implementations belong to one job thread.
#pragma once
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class BlobSink {
 public:
  virtual ~BlobSink() = default;
  // Stores data (already gzip-compressed by the caller when `compressed`)
  // and returns its key; when one of existingBlobKeys names the same stored
  // object, returns that key and stores nothing.
  [[nodiscard]] virtual Result<BlobKey> putData(const Bytes& data, bool compressed,
                                                const std::vector<BlobKey>& existingBlobKeys) = 0;
};

}  // namespace vog
