// Reads a property-list dictionary back from the compact binary form that
// BinaryPListWriter writes. A read either gives the whole dictionary or an
// error; never a partial tree. One reader per thread.
#pragma once
#include <string>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/shared/Error.h"

namespace vog {



class BinaryPListReader {
 public:
  // The stream is kept by reference and must outlive the reader.
  explicit BinaryPListReader(BufferedInputStream& stream) : stream_(stream) {}

  [[nodiscard]] Result<DictNode> read();

  // The loaders over the reader.
  [[nodiscard]] static Result<DictNode> dictNodeWithBinaryData(const Bytes& data);
  [[nodiscard]] static Result<DictNode> dictNodeWithContentsOfBinaryFile(const std::string& path);

  // Containers nested deeper than this fail instead of exhausting the stack.
  static constexpr int kMaxDepth = 256;

 private:
  Result<std::unique_ptr<PListNode>> readPListNode(int depth);
  Result<DictNode> readDict(int depth);
  Result<ArrayNode> readArray(int depth);

  BufferedInputStream& stream_;
};

}  // namespace vog
