// BackgroundChunker runs a SynchronousChunker on a thread of its own and
// hands its chunks over one at a time, so reading and cutting can overlap
// with storing. One consumer thread calls hasMoreChunks/nextChunk; the
// producer thread is internal and is stopped and joined by the destructor.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/SynchronousChunker.h"

namespace vog {

class BackgroundChunker : public Chunker {
 public:
  BackgroundChunker(std::unique_ptr<BufferedInputStream> bis, std::uint64_t length, bool compress);
  // Requests a stop and waits for the producer's current chunk to finish.
  ~BackgroundChunker() override;
  BackgroundChunker(const BackgroundChunker&) = delete;
  BackgroundChunker& operator=(const BackgroundChunker&) = delete;

  // Waits until the producer has a chunk ready, failed, or finished; true
  // when a chunk or the producer's error is waiting for nextChunk.
  bool hasMoreChunks() override;
  [[nodiscard]] Result<Chunk> nextChunk() override;
  void requestStop();

 private:
  enum class Status { Running = 1, Failed = 2, Done = 3 };
  void run();

  SynchronousChunker chunker_;
  std::mutex mutex_;
  std::condition_variable condition_;
  Status status_ = Status::Running;
  bool stopRequested_ = false;
  std::optional<Chunk> chunk_;
  std::optional<Error> error_;
  std::thread thread_;  // last: started once every other member exists
};

}  // namespace vog
