// Chunker is what commit generation pulls a file's chunks from, one at a time
// and in file order. Implementations are used by one caller thread.
#pragma once
#include "engine/Chunk.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Chunker {
 public:
  virtual ~Chunker() = default;
  // True before the first chunk whatever the length, so an empty file gives
  // one (empty) chunk.
  virtual bool hasMoreChunks() = 0;
  [[nodiscard]] virtual Result<Chunk> nextChunk() = 0;
};

}  // namespace vog
