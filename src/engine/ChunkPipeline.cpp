#include "engine/ChunkPipeline.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "engine/OpenWriters.h"
#include "engine/RegularFileOpener.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ThreadPool.h"
#include "groundwork/shared/Try.h"
#include "repository/Repo.h"

namespace vog {

namespace {

std::unexpected<Error> stoppedError() {
  return fail(ChunkPipeline::errorDomain(), ChunkPipeline::kErrorStopped, "chunk pipeline stopped");
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The reader's hold on a file while it cuts it. Only the reader thread
// touches it (or whoever drops the file's last reference afterwards).
struct ChunkPipeline::OpenFile {
  OpenFile(UniqueFd f, const std::string& path, std::uint64_t length)
      : file(std::move(f)), fis(file.get(), path), bis(fis), chunker(bis, length, false) {}
  UniqueFd file;
  FDInputStream fis;
  BufferedInputStream bis;
  SynchronousChunker chunker;
};

// One chunk between the reader and the job's thread.
struct ChunkPipeline::Slot {
  enum class Phase { Queued, Working, Ready, Released };
  ByteBuffer raw;  // the file bytes, until a worker takes them
  std::uint64_t length = 0;
  bool compress = true;
  Phase phase = Phase::Queued;
  bool cancelled = false;
  std::optional<Result<SealedChunk>> sealed;
};

// One file, from submission (or opening) until its handle lets go.
struct ChunkPipeline::Job {
  enum class Open { NotYet, Done, Failed };
  std::string path;
  struct stat st {};
  bool compress = true;
  bool claimed = false;    // the job's thread opened it (a File exists)
  bool cancelled = false;  // abandoned; the reader drops what it holds
  Open open = Open::NotYet;
  bool readDone = false;       // no chunk will follow the ones in `slots`
  std::optional<Error> error;  // open or read failure, after the slots
  // Another description could write the file when it was opened or after
  // its last byte was read (OpenWriters).
  bool writerSeen = false;
  bool errorTaken = false;
  std::deque<std::shared_ptr<Slot>> slots;  // produced, not yet taken, in file order
  std::uint64_t slotBytes = 0;              // file bytes in `slots`
  std::unique_ptr<OpenFile> reading;        // reader thread only
};

struct ChunkPipeline::State {
  State(const Repo& r, const Options& o) : repo(r), options(o) {}
  const Repo& repo;
  const Options options;
  ThreadPool* pool = nullptr;

  std::mutex mutex;
  std::condition_variable readerWake;    // new files, freed budget, stop
  std::condition_variable consumerWake;  // opened, chunk ready, read done, stop
  bool stopping = false;
  // Claimed files first (most recently opened in front), then the submitted
  // ones in submission order. The reader works on the first unfinished one.
  std::deque<std::shared_ptr<Job>> jobs;
  std::size_t submittedCount = 0;
  std::size_t chunksInFlight = 0;
  std::uint64_t bytesInFlight = 0;
  // What a lease tells on each file system; the reader thread's alone.
  WriterVisibility readerVisibility;

  // The calls below expect the mutex to be held.
  void release(Slot& slot) {
    if (slot.phase == Slot::Phase::Released) return;
    slot.phase = Slot::Phase::Released;
    slot.sealed.reset();
    slot.raw = ByteBuffer();
    --chunksInFlight;
    bytesInFlight -= slot.length;
    readerWake.notify_one();
  }

  // By value: the caller's reference may be the very element erased below.
  void cancel(std::shared_ptr<Job> job) {
    if (job->cancelled) return;
    job->cancelled = true;
    for (auto& slot : job->slots) {
      slot->cancelled = true;
      // A queued or working slot is released by its worker.
      if (slot->phase == Slot::Phase::Ready) release(*slot);
    }
    job->slots.clear();
    job->slotBytes = 0;
    if (auto it = std::find(jobs.begin(), jobs.end(), job); it != jobs.end()) jobs.erase(it);
    if (!job->claimed) --submittedCount;
    readerWake.notify_one();
    consumerWake.notify_all();
  }

  bool budgetAllows(const Job& job) const {
    if (chunksInFlight < options.maxChunksInFlight && bytesInFlight < options.maxBytesInFlight) return true;
    // A file being consumed is not held back by read-ahead of files after it
    // (when it was opened without being submitted): it has a budget of its
    // own, so memory stays below twice the budget. And it always gets its
    // next chunk, since its consumer waits for it.
    if (!job.claimed) return false;
    return job.slots.empty() ||
           (job.slots.size() < options.maxChunksInFlight && job.slotBytes < options.maxBytesInFlight);
  }
};

namespace {

Result<SealedChunk> seal(const Repo& repo, ByteBuffer raw, std::uint64_t length, bool compress) {
  if (compress) {
    VOG_TRY(deflated, Gzip::gzipDeflateToBuffer(raw));
    raw = std::move(deflated);  // the file bytes are not needed any more
  }
  VOG_TRY(encrypted, repo.encryptAndHashData(raw));
  return SealedChunk(std::move(encrypted.ciphertext), std::move(encrypted.sha1), length);
}

}  // namespace

// ---- the pipeline --------------------------------------------------------

ChunkPipeline::ChunkPipeline(const Repo& repo) : ChunkPipeline(repo, Options()) {}

ChunkPipeline::ChunkPipeline(const Repo& repo, Options options) : options_(options) {
  if (options_.workerCount == 0) options_.workerCount = ThreadPool::defaultThreadCount();
  if (options_.maxChunksInFlight == 0) options_.maxChunksInFlight = kChunksPerWorker * std::size_t{options_.workerCount};
  if (options_.maxBytesInFlight == 0) {
    options_.maxBytesInFlight = std::clamp<std::uint64_t>(
        std::uint64_t{SynchronousChunker::kMaxChunkLength} * (options_.workerCount + 1), kMinBytesInFlight,
        kMaxBytesInFlight);
  }
  if (options_.maxFilesAhead == 0) options_.maxFilesAhead = std::max<std::size_t>(64, options_.maxChunksInFlight);
  state_ = std::make_shared<State>(repo, options_);
  pool_ = std::make_unique<ThreadPool>(options_.workerCount);
  state_->pool = pool_.get();
  reader_ = std::thread(readLoop, state_);
}

ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->readerWake.notify_all();
  state_->consumerWake.notify_all();
  reader_.join();
  // Drops the tasks that have not started and waits for the running ones.
  pool_.reset();
  std::lock_guard lock(state_->mutex);
  state_->pool = nullptr;
  while (!state_->jobs.empty()) state_->cancel(state_->jobs.front());
}

bool ChunkPipeline::submitFile(const std::string& path, const struct stat& lstatResult, bool compress) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->submittedCount >= options_.maxFilesAhead) return false;
    auto job = std::make_shared<Job>();
    job->path = path;
    job->st = lstatResult;
    job->compress = compress;
    state_->jobs.push_back(std::move(job));
    ++state_->submittedCount;
  }
  state_->readerWake.notify_one();
  return true;
}

bool ChunkPipeline::isWindowFull() const {
  std::lock_guard lock(state_->mutex);
  return state_->submittedCount >= options_.maxFilesAhead;
}

void ChunkPipeline::cancelSubmittedFiles() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Job>> submitted;
  for (auto& job : state_->jobs) {
    if (!job->claimed) submitted.push_back(job);
  }
  for (auto& job : submitted) state_->cancel(job);
}

ChunkPipeline::File ChunkPipeline::openFile(const std::string& path, const struct stat& lstatResult,
                                            bool compress) {
  std::shared_ptr<Job> taken;
  {
    std::lock_guard lock(state_->mutex);
    auto& jobs = state_->jobs;
    auto found = std::find_if(jobs.begin(), jobs.end(),
                              [&](const std::shared_ptr<Job>& j) { return !j->claimed && j->path == path; });
    if (found != jobs.end()) {
      std::vector<std::shared_ptr<Job>> passed;
      for (auto it = jobs.begin(); it != found; ++it) {
        if (!(*it)->claimed) passed.push_back(*it);
      }
      std::shared_ptr<Job> job = *found;
      for (auto& p : passed) state_->cancel(p);
      if (sameFile(job->st, lstatResult) && job->compress == compress) {
        taken = job;
        jobs.erase(std::find(jobs.begin(), jobs.end(), job));
        --state_->submittedCount;
        taken->claimed = true;
      } else {
        LogDebug("{} changed since it was read ahead; reading it again", path);
        state_->cancel(job);
      }
    }
    if (!taken) {
      taken = std::make_shared<Job>();
      taken->path = path;
      taken->st = lstatResult;
      taken->compress = compress;
      taken->claimed = true;
    }
    if (state_->stopping) taken->readDone = true;
    jobs.push_front(taken);
  }
  state_->readerWake.notify_one();
  return File(state_, std::move(taken));
}

void ChunkPipeline::readLoop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->stopping) return;
    std::shared_ptr<Job> job;
    for (auto& j : state->jobs) {
      if (!j->readDone && !j->cancelled) {
        job = j;
        break;
      }
    }
    if (!job || !state->budgetAllows(*job)) {
      state->readerWake.wait(lock);
      continue;
    }
    lock.unlock();

    std::optional<Error> failure;
    bool openFailed = false;
    std::optional<ByteBuffer> chunk;
    bool finished = false;
    bool writerSeen = false;
    if (!job->reading) {
      auto file = RegularFileOpener::open(job->path, job->st);
      if (!file) {
        failure = file.error();
        openFailed = true;
      } else {
        // Doubles the kernel's read-ahead; the chunker reads in large blocks.
        ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // A writer that lets go while the file is read may have written
        // through a mapping without setting a time: it is caught here.
        writerSeen = OpenWriters::onDescriptor(file->get(), state->readerVisibility.ofOpenFile(file->get(), job->st)) ==
                     OpenWriters::Answer::kPresent;
        job->reading =
            std::make_unique<OpenFile>(std::move(*file), job->path, static_cast<std::uint64_t>(job->st.st_size));
      }
    }
    if (!failure) {
      // hasMoreChunks is true before the first chunk, so every opened file
      // yields at least one chunk (an empty one for an empty file).
      auto next = job->reading->chunker.nextUncompressed();
      if (!next) {
        failure = next.error();
      } else {
        chunk = std::move(*next);
        finished = !job->reading->chunker.hasMoreChunks();
        // One that is still there may write the read bytes again.
        if (finished) {
          const int fd = job->reading->file.get();
          writerSeen = OpenWriters::onDescriptor(fd, state->readerVisibility.ofOpenFile(fd, job->st)) ==
                       OpenWriters::Answer::kPresent;
        }
      }
    }
    if (failure || finished) job->reading.reset();  // closes the file

    lock.lock();
    if (job->open == Job::Open::NotYet) job->open = openFailed ? Job::Open::Failed : Job::Open::Done;
    if (writerSeen) job->writerSeen = true;
    if (job->cancelled || state->stopping) {
      job->reading.reset();
      continue;
    }
    if (chunk) {
      auto slot = std::make_shared<Slot>();
      slot->length = chunk->size();
      slot->raw = std::move(*chunk);
      slot->compress = job->compress;
      ++state->chunksInFlight;
      state->bytesInFlight += slot->length;
      job->slots.push_back(slot);
      job->slotBytes += slot->length;
      state->pool->post([state, slot] {
        {
          std::lock_guard l(state->mutex);
          if (slot->cancelled || state->stopping) {
            state->release(*slot);
            return;
          }
          slot->phase = Slot::Phase::Working;
        }
        Result<SealedChunk> sealed = seal(state->repo, std::move(slot->raw), slot->length, slot->compress);
        std::lock_guard l(state->mutex);
        if (slot->cancelled) {
          state->release(*slot);
          return;
        }
        slot->sealed = std::move(sealed);
        slot->phase = Slot::Phase::Ready;
        state->consumerWake.notify_all();
      });
    }
    if (failure) job->error = std::move(failure);
    if (job->error || finished) job->readDone = true;
    state->consumerWake.notify_all();
  }
}

// ---- the consumer's handle -------------------------------------------------

ChunkPipeline::File::File(std::shared_ptr<State> state, std::shared_ptr<Job> job)
    : state_(std::move(state)), job_(std::move(job)) {}

ChunkPipeline::File::File(File&&) noexcept = default;

ChunkPipeline::File& ChunkPipeline::File::operator=(File&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    job_ = std::move(other.job_);
  }
  return *this;
}

ChunkPipeline::File::~File() { cancel(); }

void ChunkPipeline::File::cancel() {
  if (!job_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancel(job_);
  }
  job_.reset();
  state_.reset();
}

Result<void> ChunkPipeline::File::opened() {
  if (!job_) return stoppedError();
  std::unique_lock lock(state_->mutex);
  state_->consumerWake.wait(lock, [&] { return state_->stopping || job_->open != Job::Open::NotYet; });
  if (job_->open == Job::Open::Failed) return fail(*job_->error);
  if (job_->open == Job::Open::NotYet) return stoppedError();
  return {};
}

bool ChunkPipeline::File::writerSeen() const {
  if (!job_) return false;
  std::lock_guard lock(state_->mutex);
  return job_->writerSeen;
}

bool ChunkPipeline::File::hasMoreChunks() {
  if (!job_) return false;
  std::unique_lock lock(state_->mutex);
  state_->consumerWake.wait(lock, [&] { return state_->stopping || !job_->slots.empty() || job_->readDone; });
  if (!job_->slots.empty()) return true;
  if (state_->stopping || job_->cancelled) return true;  // nextChunk says so
  return job_->error && !job_->errorTaken;
}

Result<SealedChunk> ChunkPipeline::File::nextChunk() {
  if (!job_) return stoppedError();
  std::unique_lock lock(state_->mutex);
  auto& slots = job_->slots;
  state_->consumerWake.wait(lock, [&] {
    return state_->stopping || (!slots.empty() && slots.front()->phase == Slot::Phase::Ready) ||
           (slots.empty() && job_->readDone);
  });
  if (!slots.empty() && slots.front()->phase == Slot::Phase::Ready) {
    std::shared_ptr<Slot> slot = std::move(slots.front());
    slots.pop_front();
    job_->slotBytes -= slot->length;
    Result<SealedChunk> sealed = std::move(*slot->sealed);
    state_->release(*slot);
    return sealed;
  }
  if (state_->stopping || job_->cancelled) return stoppedError();
  if (job_->error && !job_->errorTaken) {
    job_->errorTaken = true;
    return fail(*job_->error);
  }
  throw std::logic_error("ChunkPipeline::File::nextChunk called without more chunks");
}

}  // namespace vog
