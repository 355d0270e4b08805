// Helpers over any InputStream. Stateless; callable from any thread on
// streams that the calling thread owns.
#pragma once
#include "groundwork/io/InputStream.h"

namespace vog {

class InputStreams {
 public:
  // Reads 4096-byte blocks until the end; a failed read drops what was read.
  [[nodiscard]] static Result<Bytes> slurp(InputStream& is);
};

}  // namespace vog
