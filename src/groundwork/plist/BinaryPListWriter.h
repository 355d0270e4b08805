// Writes a property-list dictionary in the system's own compact binary form:
// the root dictionary's body (entry count, then key and node pairs in key
// order), every node a type code followed by its value, all in the shared
// big-endian encodings. Not the platform's binary property list: no header,
// magic or version. One writer per thread.
#pragma once
#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class ArrayNode;

class BinaryPListWriter {
 public:
  // The buffer is kept by reference and must outlive the writer.
  explicit BinaryPListWriter(Bytes& data) : data_(data) {}

  // Appends the document for the dictionary to the buffer.
  void write(const DictNode& dict);

 private:
  void writePListNode(const PListNode& node);
  void writeDict(const DictNode& dict);
  void writeArray(const ArrayNode& array);

  Bytes& data_;
};

}  // namespace vog
