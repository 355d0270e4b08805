// Chunk is one piece of a file as the chunker hands it over: the bytes as
// they are to be stored (gzip-compressed when the chunker compresses) and the
// number of file bytes they stand for. An immutable value; safe to move
// between threads.
#pragma once
#include <cstdint>
#include <utility>

#include "groundwork/shared/Bytes.h"

namespace vog {

class Chunk {
 public:
  Chunk(Bytes data, std::uint64_t uncompressedLength)
      : data_(std::move(data)), uncompressedLength_(uncompressedLength) {}

  const Bytes& data() const { return data_; }
  // Hands the bytes over without a copy, leaving the chunk empty.
  Bytes takeData() { return std::move(data_); }
  std::uint64_t uncompressedLength() const { return uncompressedLength_; }

 private:
  Bytes data_;
  std::uint64_t uncompressedLength_;
};

}  // namespace vog
