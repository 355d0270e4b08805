// ChunkPipeline prepares file chunks for the repository on every core while
// the job's thread keeps every ordered step: each Repo decision, progress
// and pause question. One reader thread opens files, reads them with large
// sequential reads and cuts them with SynchronousChunker (without
// compression); a ThreadPool compresses, encrypts and hashes the chunks
// (Repo::encryptAndHashData); the job's thread takes them back as
// SealedChunks in file order and stores them with Repo::putEncryptedData.
// The objects stored are byte for byte those of Repo::putData over the
// SynchronousChunker's chunks.
//
// Small files are one chunk each, so parallelism inside one file is not
// enough: the job's thread may submit upcoming files (in the order it will
// open them) before it needs them, and their chunks are prepared while it
// stores earlier ones. At most maxChunksInFlight chunks (and about
// maxBytesInFlight file bytes) are held between the reader and the job's
// thread, and at most maxFilesAhead files wait submitted, so memory stays
// flat on any file size and any folder size. Chunks come out strictly in
// file order, so what is stored is the same with one worker or many.
//
// Use in a directory walk: submit the regular files whose data will be
// stored, as the listing gives them, up to the next subdirectory (whose
// files come first in walk order) or until the window is full; then, for
// each file to store, openFile, opened(), and for each chunk the usual pause
// question, hasMoreChunks, nextChunk and Repo::putEncryptedData. Files
// submitted but never opened cost work, never correctness.
//
// Thread-safety: the public calls belong to one thread (the job's thread);
// File handles too. The Repo must outlive the pipeline. The destructor stops
// the reader and the workers and joins them; a File that outlives the
// pipeline answers "chunk pipeline stopped".
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/SealedChunk.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Repo;
class ThreadPool;

class ChunkPipeline {
  // Shared by the reader, the workers and File handles; defined with the code.
  struct OpenFile;
  struct Slot;
  struct Job;
  struct State;

 public:
  static constexpr std::string_view errorDomain() { return "ChunkPipelineErrorDomain"; }
  // The pipeline was destroyed while a File was still being read.
  static constexpr std::int64_t kErrorStopped = -1;
  static constexpr std::size_t kChunksPerWorker = 32;
  // The default read-ahead: room for a chunk of the longest kind per worker
  // and one more, within these bounds.
  static constexpr std::uint64_t kMinBytesInFlight = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kMaxBytesInFlight = std::uint64_t{128} << 20;

  struct Options {
    // Compressing, encrypting and hashing threads; 0: one per core.
    unsigned workerCount = 0;
    // Chunks read but not yet taken by the job's thread; 0: kChunksPerWorker
    // per worker. Small files are one small chunk each, so this is set high
    // enough that the byte budget below is what binds.
    std::size_t maxChunksInFlight = 0;
    // File bytes in those chunks; the reader waits while they reach it.
    // 0: the longest chunk (5,000,000 bytes) per worker and one more,
    // between kMinBytesInFlight and kMaxBytesInFlight. Chunks are taken in
    // file order, so while the oldest one is still being compressed every
    // other worker must find a chunk of its own within the budget, or it
    // waits. A file opened without being submitted has a budget of its own
    // beside the read-ahead's. Memory held is about this plus, per worker,
    // the compressed bytes and ciphertext of the chunk it seals.
    std::uint64_t maxBytesInFlight = 0;
    // Files submitted and not yet opened; 0: as many as chunks in flight
    // (every file is at least one chunk), at least 64.
    std::size_t maxFilesAhead = 0;
  };

  // The job's thread's view of one file's chunks, in file order. Destroying
  // or cancelling it before the last chunk abandons the file: the reader
  // stops reading it and its prepared chunks are dropped; opening the same
  // file again reads it anew from its first byte.
  class File {
   public:
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Waits until the reader has opened the file (RegularFileOpener: no
    // final symbolic link, no FIFO, the same device and inode as the stat
    // given). Its error is "UnixErrorDomain" with the errno of open(2), or
    // RegularFileOpener's kReplaced.
    [[nodiscard]] Result<void> opened();
    // Like SynchronousChunker::hasMoreChunks (one chunk for an empty file),
    // but waits until the reader knows; true also when the next call of
    // nextChunk returns an error.
    bool hasMoreChunks();
    // The next chunk once it is sealed, or the open, read (for example the
    // file's end before its stat-ed length) or sealing error, in the place
    // where SynchronousChunker would have met it.
    [[nodiscard]] Result<SealedChunk> nextChunk();
    // After the last chunk: whether another open description could write
    // the file when the reader opened it or once it had read its last byte
    // (OpenWriters: a writer through a shared mapping sets no time). False
    // where that cannot be told.
    bool writerSeen() const;
    // Abandons the file; the handle then has no more chunks.
    void cancel();

   private:
    friend class ChunkPipeline;
    File(std::shared_ptr<State> state, std::shared_ptr<Job> job);
    std::shared_ptr<State> state_;
    std::shared_ptr<Job> job_;
  };

  explicit ChunkPipeline(const Repo& repo);
  ChunkPipeline(const Repo& repo, Options options);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Queues a regular file (as lstat saw it) to be read ahead. Files must be
  // submitted in the order they will be opened. false, and nothing queued,
  // when maxFilesAhead files are waiting already.
  bool submitFile(const std::string& path, const struct stat& lstatResult, bool compress = true);
  bool isWindowFull() const;
  // Drops every submitted file that has not been opened, with its chunks.
  void cancelSubmittedFiles();

  // Starts the consumption of a file. A submitted file with the same path,
  // stat (device, inode, size, mode, mtime and ctime) and compress flag is
  // taken with whatever the reader has prepared of it, and every file
  // submitted before it, which the caller evidently passed by, is dropped.
  // Otherwise (never submitted, or changed since) the file is read now,
  // before any submitted file. Only one File at a time should be consumed.
  File openFile(const std::string& path, const struct stat& lstatResult, bool compress = true);

  const Options& options() const { return options_; }

 private:
  static void readLoop(std::shared_ptr<State> state);

  Options options_;
  std::shared_ptr<State> state_;
  // Owned here, not by the state: a task may hold the last reference to the
  // state, and the pool must never be destroyed from one of its own threads.
  std::unique_ptr<ThreadPool> pool_;
  std::thread reader_;
};

}  // namespace vog
