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
  VOG_TRY(bytes, nextUncompressed());
  return makeChunk(bytes);
}

Result<ByteBuffer> SynchronousChunker::nextUncompressed() {
  ++boundaryCount_;
  if (boundaryCount_ == 1 && length_ < kWholeFileLimit) {
    // A small file is one chunk without any checksum work. Like a large one
    // it is read up to its stat-ed length and no further: a file that grew
    // since it was stat-ed must not be stored with more bytes than its node
    // records (the caller stats it again to notice the change), and one
    // that shrank fails with the stream's end-of-stream error.
    ByteBuffer all(static_cast<std::size_t>(length_));
    while (all.size() < length_) VOG_TRYV(readMore(all, length_ - all.size()));
    bytesChunked_ += all.size();
    return all;
  }

  // The chunk never holds more than kMaxChunkLength bytes nor more than the
  // bytes still expected; its buffer has room for that from the start, so
  // the bytes are never moved while it fills.
  const std::uint64_t limit = std::min<std::uint64_t>(kMaxChunkLength, length_ - std::min(length_, bytesChunked_));
  ByteBuffer chunk = std::move(next_);
  chunk.reserve(static_cast<std::size_t>(limit));
  std::size_t rolled = 0;
  for (;;) {
    if (rolled == chunk.size()) {
      if (chunk.size() == limit) break;
      VOG_TRYV(readMore(chunk, std::min<std::uint64_t>(kReadBlockLength, limit - chunk.size())));
    }
    const Rollsum::Rolled r = rollsum_.rollUntilBoundary(chunk.data() + rolled, chunk.size() - rolled);
    rolled += r.count;
    if (r.boundary) break;
  }
  bytesChunked_ += rolled;
  if (rolled < chunk.size()) {
    // Read past the boundary: those bytes start the next chunk.
    const std::size_t tail = chunk.size() - rolled;
    const std::uint64_t nextLimit =
        std::min<std::uint64_t>(kMaxChunkLength, length_ - std::min(length_, bytesChunked_));
    next_ = ByteBuffer(static_cast<std::size_t>(std::max<std::uint64_t>(nextLimit, tail)));
    std::copy_n(chunk.data() + rolled, tail, next_.data());
    next_.setSize(tail);
    chunk.setSize(rolled);
  }
  chunk.shrinkToFit();
  return chunk;
}

Result<void> SynchronousChunker::readMore(ByteBuffer& chunk, std::uint64_t wanted) {
  std::uint8_t* into = chunk.data() + chunk.size();
  VOG_TRY(n, bis_->read(into, wanted));
  if (n == 0) {
    // The file became shorter than its stat-ed length: fail as the stream
    // fails when a byte is read past its end.
    VOG_TRY(byte, bis_->readByte());
    *into = byte;
    n = 1;
  }
  chunk.setSize(chunk.size() + static_cast<std::size_t>(n));
  return {};
}

Result<Chunk> SynchronousChunker::makeChunk(const ByteBuffer& bytes) {
  const std::uint64_t uncompressedLength = bytes.size();
  if (!compressChunks_) return Chunk(Bytes(bytes.data(), bytes.data() + bytes.size()), uncompressedLength);
  VOG_TRY(compressed, Gzip::gzipDeflate(bytes));
  return Chunk(std::move(compressed), uncompressedLength);
}

}  // namespace vog
