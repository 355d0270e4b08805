#include "engine/SynchronousChunker.h"

#include <algorithm>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/io/Gzip.h"

namespace vog {

SynchronousChunker::SynchronousChunker(std::unique_ptr<BufferedInputStream> bis, std::uint64_t length, bool compress)
    : owned_(std::move(bis)), bis_(owned_.get()), length_(length), compressChunks_(compress) {}

SynchronousChunker::SynchronousChunker(BufferedInputStream& bis, std::uint64_t length, bool compress)
    : bis_(&bis), length_(length), compressChunks_(compress) {}

bool SynchronousChunker::hasMoreChunks() {
  if (boundaryCount_ == 0) return true;
  if (length_ < kWholeFileLimit) return false;
  return bytesChunked_ < length_;
}

Result<Chunk> SynchronousChunker::nextChunk() {
  ++boundaryCount_;
  if (boundaryCount_ == 1 && length_ < kWholeFileLimit) {
    // A small file is one chunk without any checksum work. Like a large one
    // it is read up to its stat-ed length and no further: a file that grew
    // since it was stat-ed must not be stored with more bytes than its node
    // records (the caller stats it again to notice the change), and one
    // that shrank fails with the stream's end-of-stream error.
    VOG_TRY(all, bis_->readExactly(length_));
    bytesChunked_ += all.size();
    return makeChunk(all);
  }

  // The chunk never holds more than kMaxChunkLength bytes nor more than the
  // bytes still expected; reserving that up front means no reallocation.
  const std::uint64_t limit = std::min<std::uint64_t>(kMaxChunkLength, length_ - std::min(length_, bytesChunked_));
  chunkBytes_.clear();
  chunkBytes_.reserve(static_cast<std::size_t>(limit));
  while (chunkBytes_.size() < limit) {
    if (blockPos_ == blockEnd_) {
      // Everything read so far has been rolled, so bytesChunked_ plus the
      // chunk's size is also the count read from the stream.
      const std::uint64_t wanted = std::min<std::uint64_t>(kReadBlockLength, limit - chunkBytes_.size());
      VOG_TRYV(readBlock(wanted));
    }
    const std::size_t available =
        std::min<std::size_t>(blockEnd_ - blockPos_, static_cast<std::size_t>(limit - chunkBytes_.size()));
    const std::uint8_t* start = block_.get() + blockPos_;
    const Rollsum::Rolled rolled = rollsum_.rollUntilBoundary(start, available);
    chunkBytes_.insert(chunkBytes_.end(), start, start + rolled.count);
    blockPos_ += rolled.count;
    if (rolled.boundary) break;
  }
  bytesChunked_ += chunkBytes_.size();
  return makeChunk(chunkBytes_);
}

Result<void> SynchronousChunker::readBlock(std::uint64_t wanted) {
  if (!block_) block_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlockLength);
  blockPos_ = 0;
  blockEnd_ = 0;
  VOG_TRY(n, bis_->read(block_.get(), wanted));
  if (n == 0) {
    // The file became shorter than its stat-ed length: fail as the stream
    // fails when a byte is read past its end.
    VOG_TRY(byte, bis_->readByte());
    block_[0] = byte;
    n = 1;
  }
  blockEnd_ = static_cast<std::size_t>(n);
  return {};
}

Result<Chunk> SynchronousChunker::makeChunk(Bytes& bytes) {
  const std::uint64_t uncompressedLength = bytes.size();
  if (!compressChunks_) return Chunk(std::move(bytes), uncompressedLength);
  VOG_TRY(compressed, Gzip::gzipDeflate(bytes));
  return Chunk(std::move(compressed), uncompressedLength);
}

}  // namespace vog
