// SealedChunk is one chunk of a file made ready for the repository: the
// ciphertext of its stored bytes (gzip-compressed first when the file is
// stored compressed), the SHA-1 of that ciphertext (the object's name), and
// the number of file bytes it stands for. What ChunkPipeline hands to the
// job's thread, which stores it with Repo::putEncryptedData. An immutable
// value; safe to move between threads.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "groundwork/shared/Bytes.h"

namespace vog {

class SealedChunk {
 public:
  SealedChunk(Bytes ciphertext, std::string sha1, std::uint64_t uncompressedLength)
      : ciphertext_(std::move(ciphertext)), sha1_(std::move(sha1)), uncompressedLength_(uncompressedLength) {}

  const Bytes& ciphertext() const { return ciphertext_; }
  const std::string& sha1() const { return sha1_; }
  std::uint64_t uncompressedLength() const { return uncompressedLength_; }

 private:
  Bytes ciphertext_;
  std::string sha1_;
  std::uint64_t uncompressedLength_;
};

}  // namespace vog
