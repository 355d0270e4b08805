// SynchronousChunker cuts a file's byte stream into content-defined chunks on
// the caller's thread: files under 2,500,000 bytes whole, larger ones where
// the rolling checksum over the last 1,024 bytes says so, and never more than
// 5,000,000 bytes in a chunk. Not thread-safe: one caller at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/Chunker.h"
#include "engine/Rollsum.h"
#include "groundwork/shared/ByteBuffer.h"
#include "groundwork/io/BufferedInputStream.h"

namespace vog {

class SynchronousChunker : public Chunker {
 public:
  static constexpr std::uint64_t kWholeFileLimit = 2'500'000;
  static constexpr std::size_t kMaxChunkLength = 5'000'000;
  // Bytes asked of the stream per read; big enough that the reads cost far
  // less than the checksum, small enough to stay in cache.
  static constexpr std::size_t kReadBlockLength = 256 * 1024;

  // length is the number of bytes the caller expects (the file's lstat size);
  // the chunker never reads past it, whatever the file's size.
  SynchronousChunker(std::unique_ptr<BufferedInputStream> bis, std::uint64_t length, bool compress);
  // Borrows the stream; the caller keeps it alive while the chunker is used.
  SynchronousChunker(BufferedInputStream& bis, std::uint64_t length, bool compress);
  SynchronousChunker(const SynchronousChunker&) = delete;
  SynchronousChunker& operator=(const SynchronousChunker&) = delete;

  bool hasMoreChunks() override;
  // The next chunk, or the stream's error (code -4 in
  // "BufferedInputStreamErrorDomain" when the file ends before `length`,
  // small files included).
  [[nodiscard]] Result<Chunk> nextChunk() override;
  // The next chunk's file bytes, never compressed: for callers that compress
  // elsewhere. Each byte is read from the file straight into the buffer of
  // the chunk it ends up in, but for the few read past a boundary, which are
  // moved into the next chunk's buffer.
  [[nodiscard]] Result<ByteBuffer> nextUncompressed();

  std::uint64_t boundaryCount() const { return boundaryCount_; }

 private:
  [[nodiscard]] Result<Chunk> makeChunk(const ByteBuffer& bytes);
  // Appends up to `wanted` bytes (at least one) to the chunk.
  [[nodiscard]] Result<void> readMore(ByteBuffer& chunk, std::uint64_t wanted);

  std::unique_ptr<BufferedInputStream> owned_;
  BufferedInputStream* bis_;
  std::uint64_t length_;
  bool compressChunks_;
  // Runs on across the chunks of one stream; never reset.
  Rollsum rollsum_;
  std::uint64_t boundaryCount_ = 0;
  // File bytes handed out in chunks so far.
  std::uint64_t bytesChunked_ = 0;
  // The start of the next chunk: the bytes read past the last boundary, not
  // yet rolled, in a buffer with room for that whole chunk. Reads never go
  // past `length` in total, so a large file that grows is cut at its
  // stat-ed length.
  ByteBuffer next_;
};

}  // namespace vog
