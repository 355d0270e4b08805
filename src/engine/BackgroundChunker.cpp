/*
 * Passes chunks from a producer thread to the consumer through one slot, chunk_, which mutex_
 * guards together with status_, error_ and stopRequested_. run cuts the next chunk only after
 * nextChunk has emptied the slot, so at most one finished chunk waits in memory. Done and Failed
 * are final: the thread sets one of them and exits, with the slot empty.
 */
#include "engine/BackgroundChunker.h"

#include <stdexcept>

#include "groundwork/shared/Log.h"

namespace vog {

BackgroundChunker::BackgroundChunker(std::unique_ptr<BufferedInputStream> bis, std::uint64_t length, bool compress)
    : chunker_(std::move(bis), length, compress), thread_([this] { run(); }) {}

BackgroundChunker::~BackgroundChunker() {
  // Must come before the join: a producer waiting on a full slot would otherwise never wake, and
  // the join would hang.
  requestStop();
  thread_.join();
}

void BackgroundChunker::requestStop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  condition_.notify_all();
}

void BackgroundChunker::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [this] { return !chunk_ || stopRequested_; });
      if (stopRequested_) break;
    }
    // The inner chunker is touched by this thread only.
    if (!chunker_.hasMoreChunks()) {
      std::lock_guard lock(mutex_);
      status_ = Status::Done;
      condition_.notify_all();
      break;
    }
    LogDebugObj(this, "getting next chunk");
    // Runs without the lock, so requestStop need not wait for a slow read.
    auto chunk = chunker_.nextChunk();
    std::lock_guard lock(mutex_);
    if (!chunk) {
      LogError("failed to get next chunk: {}", chunk.error().description());
      status_ = Status::Failed;
      error_ = chunk.error();
      condition_.notify_all();
      break;
    }
    LogDebugObj(this, "got next chunk: {} bytes", chunk->uncompressedLength());
    chunk_ = std::move(*chunk);
    condition_.notify_all();
  }
  LogDebugObj(this, "BackgroundChunker thread exiting");
}

bool BackgroundChunker::hasMoreChunks() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return chunk_ || status_ != Status::Running || stopRequested_; });
  // A failure answers true so that the caller goes on to nextChunk and gets the error, instead of
  // taking it for the normal end.
  return chunk_.has_value() || status_ == Status::Failed;
}

Result<Chunk> BackgroundChunker::nextChunk() {
  std::unique_lock lock(mutex_);
  if (stopRequested_) throw std::logic_error("stopRequested must be false");
  condition_.wait(lock, [this] { return chunk_ || status_ != Status::Running; });
  if (chunk_) {
    Chunk chunk = std::move(*chunk_);
    chunk_.reset();
    LogDebugObj(this, "background chunker returning chunk: {} bytes", chunk.uncompressedLength());
    // Wakes the producer, which waits for the empty slot before it cuts again.
    condition_.notify_all();
    return chunk;
  }
  if (status_ == Status::Failed) {
    LogDebugObj(this, "background chunker returning error {}", error_->description());
    return fail(*error_);
  }
  return fail("BackgroundChunkerErrorDomain", ErrorCode::General, "no more chunks");
}

}  // namespace vog
